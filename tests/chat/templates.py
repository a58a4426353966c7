# The chat templates the interpreter is checked on besides the served
# checkpoints' own: the published styles of other chat families, and
# templates that use each construct of the subset.

QWEN25 = r"""{%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0]['role'] == 'system' %}
        {{- messages[0]['content'] }}
    {%- else %}
        {{- 'You are Qwen, created by Alibaba Cloud. You are a helpful assistant.' }}
    {%- endif %}
    {{- "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>" }}
    {%- for tool in tools %}
        {{- "\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\n</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n" }}
{%- else %}
    {%- if messages[0]['role'] == 'system' %}
        {{- '<|im_start|>system\n' + messages[0]['content'] + '<|im_end|>\n' }}
    {%- else %}
        {{- '<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- for message in messages %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) or (message.role == "assistant" and not message.tool_calls) %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {{- '<|im_start|>' + message.role }}
        {%- if message.content %}
            {{- '\n' + message.content }}
        {%- endif %}
        {%- for tool_call in message.tool_calls %}
            {%- if tool_call.function is defined %}
                {%- set tool_call = tool_call.function %}
            {%- endif %}
            {{- '\n<tool_call>\n{"name": "' }}
            {{- tool_call.name }}
            {{- '", "arguments": ' }}
            {{- tool_call.arguments | tojson }}
            {{- '}\n</tool_call>' }}
        {%- endfor %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if (loop.index0 == 0) or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}
        {{- message.content }}
        {{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
{%- endif %}
"""

ZEPHYR = """{% for message in messages %}
{% if message['role'] == 'user' %}
{{ '<|user|>
' + message['content'] + eos_token }}
{% elif message['role'] == 'system' %}
{{ '<|system|>
' + message['content'] + eos_token }}
{% elif message['role'] == 'assistant' %}
{{ '<|assistant|>
'  + message['content'] + eos_token }}
{% endif %}
{% if loop.last and add_generation_prompt %}
{{ '<|assistant|>' }}
{% endif %}
{% endfor %}"""

LLAMA2 = r"""{% if messages[0]['role'] == 'system' %}{% set loop_messages = messages[1:] %}{% set system_message = messages[0]['content'] %}{% else %}{% set loop_messages = messages %}{% set system_message = false %}{% endif %}{% for message in loop_messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}{% if loop.index0 == 0 and system_message != false %}{% set content = '<<SYS>>\n' + system_message + '\n<</SYS>>\n\n' + message['content'] %}{% else %}{% set content = message['content'] %}{% endif %}{% if message['role'] == 'user' %}{{ bos_token + '[INST] ' + content.strip() + ' [/INST]' }}{% elif message['role'] == 'assistant' %}{{ ' '  + content.strip() + ' ' + eos_token }}{% endif %}{% endfor %}"""

# Content as a list of parts, a namespace carried out of the loop, the
# loop's other variables, and a role the template refuses.
PARTS = """{{- bos_token }}
{%- set ns = namespace(system='', turns=0) %}
{%- for message in messages %}
    {%- if message.content is string %}
        {%- set text = message.content %}
    {%- else %}
        {%- set text = message.content | selectattr('type', 'equalto', 'text') | map(attribute='text') | join('\\n') %}
    {%- endif %}
    {%- if message.role == 'system' %}
        {%- set ns.system = text | trim %}
    {%- elif message.role in ['user', 'assistant'] %}
        {%- set ns.turns = ns.turns + 1 %}
<|{{ message.role }}|> ({{ loop.index }}/{{ loop.length }}, {{ loop.revindex0 }} left{% if loop.first %}, first{% endif %}{% if loop.last %}, last{% endif %})
{{ text }}
    {%- else %}
        {{- raise_exception('Unknown role: ' ~ message.role) }}
    {%- endif %}
{%- endfor %}
{# a comment between the loop and its summary #}
[system: {{ ns.system | default('none', true) }}; turns: {{ ns.turns }}]
{%- if add_generation_prompt %}
<|assistant|>
{% endif %}"""

# Expressions: arithmetic, strings and their methods, slices, filters and
# tests, printed as Python prints values.
EXPRESSIONS = r"""{%- set m = messages[-1] %}
{%- set c = m['content'] %}
1 {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 1.5 * 2 }} {{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e-5 }} {{ 3 - 5 }}
2 {{ c | length }} {{ c[:3] }}|{{ c[-2:] }}|{{ c[::-1] }}|{{ c[1] }}|{{ c | upper }}|{{ c | lower }}|{{ c.title() }}|{{ c | capitalize }}
3 {{ c.split() }} {{ c.split(' ', 1) }} {{ ('  x y  ').strip() }}|{{ 'xxaxx'.strip('x') }}|{{ 'a-b-c'.replace('-', '+') }}|{{ 'a-b-c' | replace('-', '', 1) }}
4 {{ c.startswith('Hel') }} {{ c.endswith(('!', '?')) }} {{ 'b' in 'abc' }} {{ 'z' not in ['x', 'y'] }} {{ 'role' in m }} {{ c.find('l') }} {{ c.count('l') }}
5 {{ [1, 2, 3] | first }} {{ [1, 2, 3] | last }} {{ [1, 'a', none, true, 2.5] }} {{ {'k': [1, {'j': none}]} }} {{ (1, 2) | list }} {{ [3, 1] + [2] }} {{ 'ab' * 3 }}
6 {{ none }} {{ true }} {{ undefined_name }}|{{ undefined_name | default('dflt') }}|{{ '' | default('empty', true) }}|{{ undefined_name is defined }} {{ m.missing is undefined }} {{ none is none }}
7 {{ 1 < 2 < 3 }} {{ 3 > 2 >= 2 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ [1, 2] == [1, 2] }} {{ 1 if false }}|{{ 'y' if c else 'n' }} {{ not c }} {{ c and 'and' }} {{ '' or 'or' }}
8 {{ messages | map(attribute='role') | join(', ') }} {{ messages | selectattr('role', 'eq', 'user') | list | length }} {{ messages | rejectattr('role', 'equalto', 'user') | map(attribute='role') | list }}
9 {{ range(3) | list }} {{ range(1, 10, 4) | list }} {{ [3, 3, 1] | unique | list }} {{ [1, 2] | reverse | list }} {{ 'abc' | reverse }} {{ -3 | abs }} {{ '42' | int + 1 }} {{ '2.5' | float }} {{ 'x' | int }}
10 {{ 4 is even }} {{ 3 is odd }} {{ 9 is divisibleby 3 }} {{ 'x' is string }} {{ 1 is number }} {{ m is mapping }} {{ messages is iterable }} {{ true is boolean }} {{ 1.0 is float }} {{ 1 is integer }}
11 {{ m | tojson }} {{ messages[:1] | tojson(indent=2) }} {{ {'b': 1, 'a': 'é"\n'} | tojson(sort_keys=true) }} {{ 'x' ~ 1 ~ none ~ 2.0 }}
12 {% for k, v in m.items() %}{{ k }}={{ v | trim }};{% endfor %} {% for k in m %}{{ k }}{{ ',' if not loop.last }}{% endfor %} {{ m.get('role') }} {{ m.get('nope', 'dflt') }} {{ m.keys() | list }}
13 {% for x in [1, 2, 3, 4, 5] %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% break %}{% endif %}{{ x }}{{ loop.previtem | default('-') }}{{ loop.nextitem }} {% endfor %}
14 {% for x in [] %}never{% else %}empty loop{% endfor %} {% for x in messages if x.role != 'system' %}{{ loop.index0 }}{{ x.role[0] }}{% endfor %} {% set a, b = [1, 2] %}{{ a + b }}
15 {% set block %}  inner {{ c | length }}  {% endset %}[{{ block }}] [{{ block | trim }}] {{ '\x41\u00e9\t|' }} {{ "it's" }} {{ ['it\'s', "q\"q"] }} {{ 'multi' 'part' }}
16 {{ c | indent(2) }}|{{ 'a\nb\n\nc' | indent(2, true) }}|{{ 'a\nb' | indent(first=true, width='> ') }}|{{ c | e }}|{{ 'A b' is lower }}|{{ dict(x=1, y='2') }}
17 {{ ['A', 'a', 'b', 'B'] | unique | list }} {{ ['A', 'a'] | unique(case_sensitive=true) | list }} {{ messages | unique(attribute='role') | map(attribute='role') | list }} {{ ['a-b', 'c-d'] | map('replace', old='-', new='+') | list }} {{ [1, 2, 3, 4] | select('divisibleby', num=2) | list }}
18 {{ c.startswith(c[2:4], 2) }} {{ c.startswith(c[1:], 1, -1) }} {{ c.startswith('', 99) }} {{ c.startswith('', -99, -99) }} {{ c.endswith(c[-3:-1], none, -1) }} {{ c.endswith((c[:2], 'q'), -99, 2) }} {{ c.endswith(c[-1:], -1, 99) }} {{ 'abc'.startswith('', 3) }} {{ 'abc'.startswith('', 4) }}
19 {{ c.find(c[3:5], 1) }} {{ c.find(c[3:5], 4) }} {{ c.find(c[-2:], -3, -1) }} {{ c.find('', -2) }} {{ c.find('', 99) }} {{ c.find(c[:1], none, 1) }} {{ c.find(c[:1], -99, 0) }} {{ c.find(c[1:3], true) }} {{ 'abc'.find('', 3) }} {{ 'abc'.find('', 4) }}
20 {{ c.count(c[1:2], 1) }} {{ c.count(c[1:2], 2, -1) }} {{ c.count('', 1, -1) }} {{ c.count('', 99) }} {{ c.count('', -2, -3) }} {{ c.count(c[-2:], -4) }} {{ c.count('l', -99, 99) }} {{ 'aéaé'.count('é', 2) }} {{ 'aéaé'.find('a', -2) }}"""

# Whitespace control with trim_blocks and lstrip_blocks: every kind of tag
# at line starts, after text, with - and + marks, and comments.
WHITESPACE = """head
    {% if true %}
    indented text
    {% endif %}
  {%+ if true %}kept lead{% endif %}
text {% if true %}after text{% endif %}
{% if true +%}
kept newline
{%- endif %}
  {# comment #}
line {#- trimmed comment -#}   end
{{ 'var' }}
  {{- 'strip before' -}}
   after
{% for x in [1, 2] %}
  - {{ x }}
{% endfor %}
\t{% if true -%}
    x
\t{%- endif %}
tail
"""

# The conversations every template renders.
CONVERSATIONS = [
    ("one user turn", [{"role": "user", "content": "Hello!"}]),
    ("system and user", [{"role": "system", "content": "You are terse."},
                         {"role": "user", "content": "What is 2+2?"}]),
    ("multi-turn", [{"role": "system", "content": "Be kind."},
                    {"role": "user", "content": "Hi there"},
                    {"role": "assistant", "content": "Hello! How can I help?"},
                    {"role": "user", "content": "Tell me a joke."}]),
    ("assistant last", [{"role": "user", "content": "Hi"},
                        {"role": "assistant", "content": "  Hello.  \n"}]),
    ("jinja-looking content", [{"role": "user", "content": "{{ messages }} {% if x %}y{% endif %} {# c #} {%- raw %}"}]),
    ("unicode", [{"role": "system", "content": "Réponds en français. Ελληνικά, кириллица."},
                 {"role": "user", "content": "日本語 😀 naïve café\u00a0— ÀÉÎ ß"}]),
    ("whitespace content", [{"role": "user", "content": "\n\n  spaced\ttabs\r\nline  \n"}]),
    ("empty content", [{"role": "user", "content": ""}]),
    ("content parts", [{"role": "system", "content": [{"type": "text", "text": "  sys part  "}]},
                       {"role": "user", "content": [{"type": "text", "text": "first"},
                                                    {"type": "image_url", "image_url": {"url": "x"}},
                                                    {"type": "text", "text": "second"}]}]),
]

TOOLS = [{"type": "function", "function": {"name": "get_weather", "description": "Weather in a city",
          "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]
TOOL_CONVERSATION = ("tool calls", [
    {"role": "user", "content": "Weather in Paris?"},
    {"role": "assistant", "content": "", "tool_calls": [
        {"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Paris", "days": 2, "hot": True, "t": 21.5}}}]},
    {"role": "tool", "content": "{\"temp\": 21}"},
    {"role": "tool", "content": "sunny"},
    {"role": "user", "content": "Thanks"}])
