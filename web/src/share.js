// The share link: the song source, deflated and in base64url, in the
// address's fragment (#s=...), which browsers never send to a server.

// The longest source a link may carry: the bound of `zef build`, checked as
// the link inflates, so that a small link cannot fill the page's memory.
export const MAX_SOURCE_BYTES = 64 * 1024 * 1024;
// Deflate never makes a source much longer, so no link of a source within
// the bound is longer than this.
const MAX_FRAGMENT_LENGTH = Math.ceil((MAX_SOURCE_BYTES * 1.01 + 1024) * 4 / 3) + 2;
async function pipe(bytes, transform) {
  const stream = new Blob([bytes]).stream().pipeThrough(transform);
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

function toBase64Url(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64Url(text) {
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export async function sourceToFragment(source) {
  const packed = await pipe(new TextEncoder().encode(source), new CompressionStream('deflate-raw'));
  return 's=' + toBase64Url(packed);
}

// The source a fragment carries, null when it carries none; throws for a
// damaged one.
export async function fragmentToSource(fragment) {
  if (fragment.length > MAX_FRAGMENT_LENGTH) throw new Error(tooLong());
  const match = /^#?s=([A-Za-z0-9_-]+)$/.exec(fragment);
  if (!match) return null;
  const bytes = await inflate(fromBase64Url(match[1]), MAX_SOURCE_BYTES);
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

function tooLong() {
  return `the song is longer than the ${MAX_SOURCE_BYTES / 1048576} MiB a song source may have`;
}

// Inflates `bytes`, stopping as soon as the output passes `limit` bytes.
async function inflate(bytes, limit) {
  const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw')).getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      await reader.cancel();
      throw new Error(tooLong());
    }
    chunks.push(value);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}
