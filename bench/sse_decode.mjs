// The same measurement for the usual JavaScript pair: eventsource-parser
// splits the stream into events, JSON.parse reads each payload.
//   node bench/sse_decode.mjs FILE     (FILE from: sse_decode --write_stream=FILE)
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { createParser } from 'eventsource-parser';

const file = process.argv[2];
if (!file) {
  console.error('usage: node bench/sse_decode.mjs FILE');
  process.exit(2);
}
const bytes = readFileSync(file);

// Chunk boundaries of 1 to 4096 bytes from a fixed seed (xorshift32).
function chunkSizes(total, seed) {
  let x = seed >>> 0 || 1;
  const sizes = [];
  for (let at = 0; at < total; ) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    const n = Math.min(1 + (x % 4096), total - at);
    sizes.push(n);
    at += n;
  }
  return sizes;
}
const sizes = chunkSizes(bytes.length, 7);

function decodeOnce() {
  let answerChars = 0;
  let done = 0;
  const parser = createParser({
    onEvent(event) {
      if (event.data === '[DONE]') {
        done += 1;
        return;
      }
      let payload;
      try {
        payload = JSON.parse(event.data);
      } catch {
        return;
      }
      const content = payload?.choices?.[0]?.delta?.content;
      if (typeof content === 'string' && content.length > 0) {
        answerChars += content.length;
      }
    },
  });
  const decoder = new TextDecoder('utf-8');
  let at = 0;
  for (const n of sizes) {
    parser.feed(decoder.decode(bytes.subarray(at, at + n), { stream: true }));
    at += n;
  }
  parser.feed(decoder.decode());
  if (done !== 1 || answerChars === 0) {
    throw new Error('the stream did not decode to one answer');
  }
  return answerChars;
}

decodeOnce(); // warm-up
const runs = [];
for (let i = 0; i < 5; i += 1) {
  const start = performance.now();
  decodeOnce();
  runs.push(performance.now() - start);
}
runs.sort((a, b) => a - b);
const median = runs[Math.floor(runs.length / 2)];
const mib = bytes.length / (1024 * 1024);
console.log(`eventsource-parser + JSON.parse, Node ${process.version}: ${mib.toFixed(1)} MiB ` +
            `in ${median.toFixed(1)} ms (median of 5) = ${(mib / (median / 1000)).toFixed(1)} MiB/s`);
