// The server spoken to by clients no one here wrote: the official openai
// package (pointed at it with baseURL) whole and streaming, and
// eventsource-parser reading the raw stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import OpenAI from 'openai';
import { createParser } from 'eventsource-parser';

const bin = process.env.ENGINE_BIN_DIR;
const key = 'sk-node-test';
const dir = mkdtempSync(join(tmpdir(), 'server-node-'));
const model = join(dir, 'tiny.bin');
let server;
let base;

before(async () => {
  execFileSync(join(bin, 'gen_model'), ['gptneox', model, '--n_vocab', '300', '--n_embd', '64',
    '--n_head', '4', '--n_layer', '2', '--seed', '9'], { stdio: 'ignore' });
  server = spawn(join(bin, 'server'), ['-m', model, '--port', '0', '-t', '2', '--model-name', 'tiny',
    '--api-key', key], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  base = await new Promise((resolve, reject) => {
    server.stderr.on('data', (d) => {
      log += d;
      const m = log.match(/listening on (http:\/\/[0-9.]+:[0-9]+)\n/);
      if (m) resolve(m[1]);
    });
    server.on('exit', (code) => reject(new Error(`the server ended (${code}):\n${log}`)));
  });
});

after(async () => {
  const code = await new Promise((resolve) => {
    server.on('exit', (c) => resolve(c));
    server.kill('SIGTERM');
  });
  rmSync(dir, { recursive: true, force: true });
  assert.equal(code, 0);
});

const client = () => new OpenAI({ baseURL: `${base}/v1`, apiKey: key, maxRetries: 0 });
const request = { model: 'tiny', prompt: [3, 14, 15, 92, 65], max_tokens: 12, seed: 27, temperature: 0.9 };

// The same request with plain fetch: the text to compare with.
async function plain(body) {
  const r = await fetch(`${base}/v1/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` },
    body: JSON.stringify(body),
  });
  return r;
}

test('openai: a whole completion', async () => {
  const c = await client().completions.create(request);
  assert.equal(c.object, 'text_completion');
  assert.equal(c.model, 'tiny');
  assert.equal(c.choices.length, 1);
  assert.equal(c.choices[0].finish_reason, 'length');
  assert.deepEqual(c.usage, { prompt_tokens: 5, completion_tokens: 12, total_tokens: 17 });
  const again = await (await plain(request)).json();
  assert.equal(c.choices[0].text, again.choices[0].text);
});

test('openai: a streamed completion has the same text', async () => {
  const whole = await client().completions.create(request);
  const stream = await client().completions.create({ ...request, stream: true });
  let text = '';
  let chunks = 0;
  let finish = null;
  for await (const chunk of stream) {
    chunks++;
    text += chunk.choices[0].text;
    finish = chunk.choices[0].finish_reason ?? finish;
  }
  assert.equal(chunks, 13); // one per token and the last one
  assert.equal(finish, 'length');
  assert.equal(text, whole.choices[0].text);
});

test('openai: errors come as its error classes', async () => {
  await assert.rejects(client().completions.create({ ...request, model: 'other' }),
    (e) => e instanceof OpenAI.NotFoundError && e.code === 'model_not_found');
  await assert.rejects(client().completions.create({ ...request, n: 2 }),
    (e) => e instanceof OpenAI.BadRequestError && e.param === 'n');
  const stranger = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'sk-wrong', maxRetries: 0 });
  await assert.rejects(stranger.completions.create(request),
    (e) => e instanceof OpenAI.AuthenticationError && e.status === 401);
});

test('eventsource-parser reads the raw stream', async () => {
  const whole = await (await plain(request)).json();
  const r = await plain({ ...request, stream: true });
  assert.equal(r.status, 200);
  assert.match(r.headers.get('content-type'), /^text\/event-stream/);
  const events = [];
  const parser = createParser({ onEvent: (e) => events.push(e.data) });
  const decoder = new TextDecoder();
  for await (const part of r.body) {
    parser.feed(decoder.decode(part, { stream: true }));
  }
  assert.equal(events.at(-1), '[DONE]');
  const chunks = events.slice(0, -1).map((d) => JSON.parse(d));
  assert.equal(chunks.length, 13);
  assert.equal(chunks.map((c) => c.choices[0].text).join(''), whole.choices[0].text);
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'length');
});
