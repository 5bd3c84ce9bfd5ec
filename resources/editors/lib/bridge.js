// The tool window's routes, as the page calls them.
import { parseQuery, pageInputs, UserError, baseName } from './names.js';

export const query = parseQuery(location.search);
export const inputs = pageInputs(query);
export const auto = query.get('auto') === '1';

export async function readInput(file) {
  let r;
  try { r = await fetch(`/file/${file.index}`); } catch { r = null; }
  if (!r || !r.ok) throw new UserError(`${file.name} couldn't be read.`);
  return new Uint8Array(await r.arrayBuffer());
}

// Saves beside the input; the window picks a free name and answers with it.
export async function save(file, name, bytes) {
  const r = await fetch(`/save?id=${file.index}&name=${encodeURIComponent(baseName(name))}`, { method: 'POST', body: bytes });
  const reply = await r.json();
  if (!reply.ok) throw new UserError(reply.error || `${name} couldn't be saved.`);
  return reply.name;
}

export async function fail(text) {
  try { await fetch('/fail', { method: 'POST', body: text }); } catch { /* the window is gone */ }
}

export async function close() {
  try { await fetch('/close', { method: 'POST' }); } catch { /* the window is gone */ }
}
