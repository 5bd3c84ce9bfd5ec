// The tool window's routes, as the page calls them.
import { parseQuery, pageInputs, UserError, baseName } from './names.js';

export const query = parseQuery(location.search);
export const inputs = pageInputs(query);
export const auto = query.get('auto') === '1';

// The app's page helper moves bytes between the page and open files; the scheme's file and save
// routes serve where it is absent (they pass a large file slowly, and a save whole through the app).
const helper = globalThis.tarnwick;

export async function readInput(file) {
  if (helper) {
    try { return new Uint8Array(await helper.read(file.index)); } catch { throw new UserError(`${file.name} couldn't be read.`); }
  }
  let r;
  try { r = await fetch(`/file/${file.index}`); } catch { r = null; }
  if (!r || !r.ok) throw new UserError(`${file.name} couldn't be read.`);
  return new Uint8Array(await r.arrayBuffer());
}

// What a page made, as bytes: a Blob never goes out as a request body, which WebKit cannot hand
// to the app. Anything else (a promise not waited for, an object, a text) is no file: none.
async function bytesOf(made) {
  if (made instanceof ArrayBuffer) return new Uint8Array(made);
  if (ArrayBuffer.isView(made)) return new Uint8Array(made.buffer, made.byteOffset, made.byteLength);
  if (made instanceof Blob) return new Uint8Array(await made.arrayBuffer());
  return null;
}

// Saves beside the input; the window picks a free name and answers with it.
export async function save(file, name, made) {
  const bytes = await bytesOf(made);
  if (!bytes) throw new UserError(`${name} couldn't be saved: the page made no file.`);
  let reply;
  try {
    reply = helper
      ? JSON.parse(await helper.save(file.index, baseName(name), bytes))
      : await (await fetch(`/save?id=${file.index}&name=${encodeURIComponent(baseName(name))}`, { method: 'POST', body: bytes })).json();
  } catch {
    reply = {};
  }
  if (!reply.ok) throw new UserError(reply.error || `${name} couldn't be saved.`);
  return reply.name;
}

export async function fail(text) {
  try { await fetch('/fail', { method: 'POST', body: text }); } catch { /* the window is gone */ }
}

export async function close() {
  try { await fetch('/close', { method: 'POST' }); } catch { /* the window is gone */ }
}
