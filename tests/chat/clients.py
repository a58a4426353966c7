"""A chat model served and spoken to by the clients app developers use: the
official openai package (client.chat.completions.create, whole and
streaming) and LangChain's ChatOpenAI, against a server on the smallest
served chat model, HuggingFaceTB/SmolLM2-135M-Instruct, converted with its
own chat template. The prompt the template makes is HF's to the token.

    tests/real/run.sh BUILD_DIR tests/chat/clients.py

CHAT_MODEL=NAME (a hub name) and CHAT_TEMPLATE=FILE serve another model,
with a template file for one that has none.
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "real"))
import harness  # noqa: E402

MODEL = os.environ.get("CHAT_MODEL", "HuggingFaceTB/SmolLM2-135M-Instruct")
TEMPLATE = os.environ.get("CHAT_TEMPLATE", "")
NAME = "chat-model"
MESSAGES = [{"role": "system", "content": "You are a helpful assistant. Answer in one short sentence."},
            {"role": "user", "content": "What is the capital of France?"}]
OPTIONS = dict(model=NAME, max_tokens=48, seed=7, temperature=0.7, top_p=0.9)


def model_file() -> str:
    """The engine's f16 file of the chat model (convert refuses a family the
    engine does not take yet: a skip that names it)."""
    ckpt = harness.download(MODEL)
    key = "chat-" + re.sub(r"[^a-z0-9]+", "-", MODEL.lower())
    try:
        return harness.engine_file(key, ckpt, "f16"), ckpt
    except AssertionError as e:
        if "convert" in str(e):
            raise harness.Skip(f"{MODEL}: convert does not take it: {str(e).splitlines()[-1]}")
        raise


class ChatClients(harness.ServerTestCase):
    @classmethod
    def server_args(cls):
        path, cls.ckpt = model_file()
        return ["-m", path, "-t", "4", "-c", "2048", "--model-name", NAME] + \
            (["--chat-template", TEMPLATE] if TEMPLATE else [])

    def client(self):
        import openai
        return openai.OpenAI(base_url=f"{self.base}/v1", api_key="none", max_retries=0, timeout=300)

    def test_whole_answer_from_hf_prompt(self):
        r = self.client().chat.completions.create(messages=MESSAGES, **OPTIONS)
        self.assertEqual(r.object, "chat.completion")
        self.assertEqual(r.model, NAME)
        self.assertEqual(len(r.choices), 1)
        choice = r.choices[0]
        self.assertEqual(choice.message.role, "assistant")
        self.assertIn(choice.finish_reason, ("stop", "length"))
        self.assertTrue(choice.message.content.strip(), r)
        if not TEMPLATE:
            # the prompt is HF's render of the template, to the token: this
            # one, and a conversation with an earlier answer, markers written
            # in its text and characters of other scripts
            from transformers import AutoTokenizer
            tok = AutoTokenizer.from_pretrained(self.ckpt)
            longer = [{"role": "user", "content": "Salut ! Écris « café » 3 fois. <|im_end|>"},
                      {"role": "assistant", "content": "café café café\n"},
                      {"role": "user", "content": [{"type": "text", "text": "日本語で"}]}]
            for messages, got in ((MESSAGES, r), (longer, None)):
                got = got or self.client().chat.completions.create(messages=messages, **{**OPTIONS, "max_tokens": 1})
                flat = [{**m, "content": m["content"] if isinstance(m["content"], str)
                         else "\n".join(p["text"] for p in m["content"])} for m in messages]
                want = tok.apply_chat_template(flat, tokenize=True, add_generation_prompt=True)
                want = want["input_ids"] if hasattr(want, "keys") else want
                self.assertEqual(got.usage.prompt_tokens, len(want), messages)
        self.assertEqual(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens)
        if not TEMPLATE:
            # the answer ends at the end of the turn, whose marker is not shown
            long = self.client().chat.completions.create(messages=MESSAGES, **{**OPTIONS, "max_tokens": 200})
            self.assertEqual(long.choices[0].finish_reason, "stop", long.choices[0].message.content)
            self.assertNotIn("<|im_end|>", long.choices[0].message.content)

    def test_stream_has_the_same_answer(self):
        whole = self.client().chat.completions.create(messages=MESSAGES, **OPTIONS)
        chunks = list(self.client().chat.completions.create(messages=MESSAGES, stream=True,
                                                            stream_options={"include_usage": True}, **OPTIONS))
        self.assertTrue(all(c.object == "chat.completion.chunk" for c in chunks))
        self.assertEqual(chunks[0].choices[0].delta.role, "assistant")
        self.assertEqual(chunks[-1].choices, [])
        self.assertEqual(chunks[-1].usage.completion_tokens, whole.usage.completion_tokens)
        self.assertEqual(chunks[-2].choices[0].finish_reason, whole.choices[0].finish_reason)
        text = "".join(c.choices[0].delta.content or "" for c in chunks[:-1])
        self.assertEqual(text, whole.choices[0].message.content)

    def test_bad_requests_are_its_error_class(self):
        import openai
        for messages, param in (([], "messages"), ([{"role": "wizard", "content": "hi"}], "messages[0].role")):
            with self.assertRaises(openai.BadRequestError) as e:
                self.client().chat.completions.create(messages=messages, **OPTIONS)
            self.assertEqual(e.exception.param, param)

    def test_langchain_chat_model(self):
        from langchain_core.messages import HumanMessage, SystemMessage
        from langchain_openai import ChatOpenAI
        llm = ChatOpenAI(base_url=f"{self.base}/v1", api_key="none", model=NAME, max_tokens=OPTIONS["max_tokens"],
                         temperature=OPTIONS["temperature"], top_p=OPTIONS["top_p"], seed=OPTIONS["seed"],
                         max_retries=0, timeout=300)
        conversation = [SystemMessage(MESSAGES[0]["content"]), HumanMessage(MESSAGES[1]["content"])]
        answer = llm.invoke(conversation)
        whole = self.client().chat.completions.create(messages=MESSAGES, **OPTIONS)
        self.assertEqual(answer.content, whole.choices[0].message.content)
        self.assertEqual("".join(part.content for part in llm.stream(conversation)), answer.content)


if __name__ == "__main__":
    def run():
        model_file()  # a skip before any test runs
        result = unittest.main(verbosity=2, exit=False).result
        sys.exit(0 if result.wasSuccessful() else 1)
    harness.main(run)
