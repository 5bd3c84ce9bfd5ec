// File name pieces as the pages need them; the window picks the free name when it saves.

export function baseName(name) {
  const s = String(name ?? '');
  return s.slice(s.lastIndexOf('/') + 1);
}

// A leading dot starts no extension (".env" is all stem).
export function splitName(name) {
  const base = baseName(name);
  const dot = base.lastIndexOf('.');
  if (dot <= 0) return { stem: base, ext: '' };
  return { stem: base.slice(0, dot), ext: base.slice(dot + 1) };
}

export function extOf(name) {
  const ext = splitName(name).ext.toLowerCase();
  return ext === 'markdown' ? 'md' : ext;
}

export function outName(name, ext, tag = '') {
  const stem = splitName(name).stem || 'Untitled';
  return `${stem}${tag}.${ext}`;
}

export class UserError extends Error {}

// A sentence for the user: our own refusals as they are, anything else as a short note.
export function sentence(err, name) {
  if (err instanceof UserError) return err.message;
  const what = name ? `${baseName(name)}: ` : '';
  return `${what}it couldn't be made (${(err && err.message) || err}).`;
}

// The page address's query as the window writes it: lists are joined with "," and every other
// character of a name is percent-encoded, so a list is split before it is decoded.
export function parseQuery(search) {
  const raw = new Map();
  for (const part of String(search).replace(/^\?/, '').split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const key = dec(eq < 0 ? part : part.slice(0, eq));
    if (!raw.has(key)) raw.set(key, eq < 0 ? '' : part.slice(eq + 1));
  }
  return {
    get: (k) => (raw.has(k) ? dec(raw.get(k)) : null),
    list: (k) => (raw.has(k) && raw.get(k) !== '' ? raw.get(k).split(',').map(dec) : []),
  };
}

function dec(s) {
  try { return decodeURIComponent(s.replace(/\+/g, ' ')); } catch { return s; }
}

// The window's input files as the page address names them.
export function pageInputs(q) {
  let ids = q.list('ids');
  let names = q.list('names');
  if (!ids.length && q.get('id') !== null) { ids = [q.get('id')]; names = [q.get('name') || '']; }
  const kinds = q.list('kinds');
  return ids.map((id, i) => ({ index: Number(id), name: names[i] || `file ${i + 1}`, kind: kinds[i] || '' }))
    .filter((f) => Number.isInteger(f.index) && f.index >= 0);
}
