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
