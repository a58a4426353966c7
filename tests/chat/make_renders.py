"""Writes renders.json: chat templates, the conversations they render and
what Python's jinja2 makes of them in transformers' environment (the bytes,
or the message of a template that raises). The served chat checkpoints'
templates are read from the hub, and their renders are checked against
transformers' apply_chat_template as well.

    python tests/chat/make_renders.py [out.json]
"""
import json
import sys
from pathlib import Path

from transformers.utils.chat_template_utils import _compile_jinja_template

sys.path.insert(0, str(Path(__file__).parent))
import templates as T  # noqa: E402

SERVED = ["HuggingFaceTB/SmolLM2-135M-Instruct", "HuggingFaceTB/SmolLM2-360M-Instruct"]


def hub_templates():
    from huggingface_hub import hf_hub_download
    from transformers import AutoTokenizer
    found = {}
    for repo in SERVED:
        config = json.loads(Path(hf_hub_download(repo, "tokenizer_config.json")).read_text())
        found[repo] = (config["chat_template"], config.get("bos_token"), config.get("eos_token"),
                       AutoTokenizer.from_pretrained(repo))
    return found


def render(source, variables):
    try:
        return {"out": _compile_jinja_template(source).render(**variables)}
    except Exception as e:  # the template raised, or an operation failed
        return {"error": str(e), "raised": type(e).__name__ == "TemplateError"}


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("renders.json")
    sources = {name: (src, "<s>", "</s>") for name, src in [
        ("qwen2.5-style", T.QWEN25), ("zephyr-style", T.ZEPHYR), ("llama2-style", T.LLAMA2),
        ("parts", T.PARTS), ("expressions", T.EXPRESSIONS), ("whitespace", T.WHITESPACE)]}
    hub = hub_templates()
    for repo, (src, bos, eos, _) in hub.items():
        sources[repo] = (src, bos, eos)
    cases = []
    conversations = T.CONVERSATIONS + [T.TOOL_CONVERSATION]
    for name, (src, bos, eos) in sources.items():
        for label, messages in conversations:
            for gen in (True, False):
                variables = {"messages": messages, "add_generation_prompt": gen,
                             "bos_token": bos, "eos_token": eos}
                if label == "tool calls":
                    variables["tools"] = T.TOOLS
                case = {"template": name, "conversation": label, "variables": variables}
                case.update(render(src, variables))
                if name in hub and "out" in case:
                    tok = hub[name][3]
                    want = tok.apply_chat_template(messages, tokenize=False, add_generation_prompt=gen)
                    assert want == case["out"], (name, label, gen)
                cases.append(case)
    doc = {"templates": {k: v[0] for k, v in sources.items()}, "cases": cases}
    out.write_text(json.dumps(doc, ensure_ascii=False, indent=1) + "\n")
    print(f"{out}: {len(cases)} renders of {len(sources)} templates")


if __name__ == "__main__":
    main()
