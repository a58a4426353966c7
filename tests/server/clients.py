"""The server spoken to by clients no one here wrote: the official openai
package (pointed at it with base_url), whole and streaming, and httpx-sse
reading the raw event stream.
    tests/real/run.sh BUILD_DIR tests/server/clients.py
"""
import json
import os
import sys
import tempfile
import unittest

import httpx
import openai
from httpx_sse import connect_sse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "real"))
import harness  # noqa: E402

KEY = "sk-python-test"
REQUEST = dict(model="tiny", prompt=[3, 14, 15, 92, 65], max_tokens=12, seed=27, temperature=0.9)


class Clients(harness.ServerTestCase):
    @classmethod
    def server_args(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="server-clients-")
        model = os.path.join(cls.dir.name, "tiny.bin")
        harness.tool(["gen_model", "gptneox", model, "--n_vocab", 300, "--n_embd", 64, "--n_head", 4,
                      "--n_layer", 2, "--seed", 9])
        return ["-m", model, "-t", 2, "--model-name", "tiny", "--api-key", KEY]

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.dir.cleanup()

    def client(self, key=KEY):
        return openai.OpenAI(base_url=f"{self.base}/v1", api_key=key, max_retries=0)

    def plain(self, **body):
        r = httpx.post(f"{self.base}/v1/completions", json=body, headers={"Authorization": f"Bearer {KEY}"},
                       timeout=60)
        return r.json()

    def test_whole_completion(self):
        c = self.client().completions.create(**REQUEST)
        self.assertEqual(c.object, "text_completion")
        self.assertEqual(c.model, "tiny")
        self.assertEqual(len(c.choices), 1)
        self.assertEqual(c.choices[0].finish_reason, "length")
        self.assertEqual((c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens), (5, 12, 17))
        self.assertEqual(c.choices[0].text, self.plain(**REQUEST)["choices"][0]["text"])

    def test_streamed_completion_has_the_same_text(self):
        whole = self.client().completions.create(**REQUEST)
        text, chunks, finish = "", 0, None
        for chunk in self.client().completions.create(**REQUEST, stream=True):
            chunks += 1
            text += chunk.choices[0].text
            finish = chunk.choices[0].finish_reason or finish
        self.assertEqual(chunks, 13)  # one per token and the last one
        self.assertEqual(finish, "length")
        self.assertEqual(text, whole.choices[0].text)

    def test_errors_come_as_its_error_classes(self):
        with self.assertRaises(openai.NotFoundError) as e:
            self.client().completions.create(**{**REQUEST, "model": "other"})
        self.assertEqual(e.exception.code, "model_not_found")
        with self.assertRaises(openai.BadRequestError) as e:
            self.client().completions.create(**{**REQUEST, "n": 2})
        self.assertEqual(e.exception.param, "n")
        with self.assertRaises(openai.AuthenticationError) as e:
            self.client("sk-wrong").completions.create(**REQUEST)
        self.assertEqual(e.exception.status_code, 401)

    def test_sse_reader_reads_the_raw_stream(self):
        whole = self.plain(**REQUEST)
        with httpx.Client(timeout=60) as http:
            with connect_sse(http, "POST", f"{self.base}/v1/completions", json={**REQUEST, "stream": True},
                             headers={"Authorization": f"Bearer {KEY}"}) as source:
                self.assertEqual(source.response.status_code, 200)
                self.assertRegex(source.response.headers["content-type"], r"^text/event-stream")
                events = [e.data for e in source.iter_sse()]
        self.assertEqual(events[-1], "[DONE]")
        chunks = [json.loads(d) for d in events[:-1]]
        self.assertEqual(len(chunks), 13)
        self.assertEqual("".join(c["choices"][0]["text"] for c in chunks), whole["choices"][0]["text"])
        self.assertEqual(chunks[-1]["choices"][0]["finish_reason"], "length")


if __name__ == "__main__":
    unittest.main(verbosity=2)
