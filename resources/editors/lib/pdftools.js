// Page tools on one PDF: organize, split, extract, remove, watermark, sign, redact, protect, unlock.
import { PDFDocument, StandardFonts, degrees, rgb } from '@cantoo/pdf-lib';
import { UserError } from './names.js';

export async function loadPdf(bytes, password) {
  try {
    return password === undefined ? await PDFDocument.load(bytes, { updateMetadata: false })
      : await PDFDocument.load(bytes, { password, updateMetadata: false });
  } catch (e) {
    if (/encrypt/i.test(e.message || '')) throw new UserError('This PDF is locked; unlock it first.');
    if (password !== undefined && /password/i.test(e.message || '')) throw new UserError('That password does not open this PDF.');
    throw new UserError('This PDF is damaged or is no PDF.');
  }
}

export async function isLocked(bytes) {
  try { return (await PDFDocument.load(bytes, { ignoreEncryption: true })).isEncrypted; } catch { return false; }
}

// "1-3, 5, 8-" in page numbers from 1 to count, as indexes from 0 in the order given.
export function parsePages(text, count) {
  const out = [];
  const parts = String(text).split(/[,;\s]+/).filter(Boolean);
  if (!parts.length) throw new UserError('Give the pages, such as 1-3, 5.');
  for (const part of parts) {
    const m = part.match(/^(\d*)(?:(-)(\d*))?$/);
    if (!m || (!m[1] && !m[3] && m[2])) throw new UserError(`"${part}" is no page or page range.`);
    const a = m[1] ? Number(m[1]) : 1;
    const b = m[2] ? (m[3] ? Number(m[3]) : count) : a;
    if (a < 1 || b < 1 || a > count || b > count) throw new UserError(`This PDF has ${count} page${count === 1 ? '' : 's'}; ${part} is past its end.`);
    for (let p = a; a <= b ? p <= b : p >= b; p += a <= b ? 1 : -1) out.push(p - 1);
  }
  return out;
}

async function pick(src, order, rotations = {}) {
  const out = await PDFDocument.create();
  const pages = await out.copyPages(src, order);
  pages.forEach((p, i) => {
    const turn = rotations[order[i]] || 0;
    if (turn) p.setRotation(degrees((p.getRotation().angle + turn + 360) % 360));
    out.addPage(p);
  });
  return out;
}

// order: page indexes in their new order; rotate: index -> quarter turns in degrees.
export async function organize(bytes, order, rotate = {}) {
  const src = await loadPdf(bytes);
  if (!order.length) throw new UserError('Keep at least one page.');
  return (await pick(src, order, rotate)).save();
}

export async function extract(bytes, indexes) {
  const src = await loadPdf(bytes);
  if (!indexes.length) throw new UserError('Choose the pages to take out.');
  return (await pick(src, indexes)).save();
}

export async function remove(bytes, indexes) {
  const src = await loadPdf(bytes);
  const drop = new Set(indexes);
  const keep = src.getPageIndices().filter((i) => !drop.has(i));
  if (!drop.size) throw new UserError('Choose the pages to remove.');
  if (!keep.length) throw new UserError('Removing every page would leave nothing.');
  return (await pick(src, keep)).save();
}

// groups: lists of page indexes, one PDF each.
export async function split(bytes, groups) {
  const src = await loadPdf(bytes);
  const out = [];
  for (const g of groups) if (g.length) out.push(await (await pick(src, g)).save());
  return out;
}

export function everyN(count, n) {
  const size = Math.max(1, Math.floor(n) || 1);
  const groups = [];
  for (let i = 0; i < count; i += size) groups.push(Array.from({ length: Math.min(size, count - i) }, (_, k) => i + k));
  return groups;
}

export async function watermark(bytes, text, { opacity = 0.18, pages } = {}) {
  const words = String(text || '').trim();
  if (!words) throw new UserError('Write the watermark text.');
  const doc = await loadPdf(bytes);
  const font = await doc.embedFont(StandardFonts.HelveticaBold);
  const known = new Set(font.getCharacterSet());
  const clean = Array.from(words, (c) => (known.has(c.codePointAt(0)) || c === ' ' ? c : '?')).join('');
  const chosen = pages ? new Set(pages) : null;
  doc.getPages().forEach((page, i) => {
    if (chosen && !chosen.has(i)) return;
    const { width, height } = page.getSize();
    const diag = Math.hypot(width, height);
    const size = Math.min(120, (diag * 0.7) / Math.max(1, font.widthOfTextAtSize(clean, 1)));
    const angle = Math.atan2(height, width);
    const tw = font.widthOfTextAtSize(clean, size);
    // Centre the turned text on the page.
    const x = width / 2 - (Math.cos(angle) * tw) / 2 + (Math.sin(angle) * size * 0.35);
    const y = height / 2 - (Math.sin(angle) * tw) / 2 - (Math.cos(angle) * size * 0.35);
    page.drawText(clean, { x, y, size, font, color: rgb(0.45, 0.45, 0.5), opacity, rotate: degrees((angle * 180) / Math.PI) });
  });
  return doc.save();
}

const isPng = (b) => b[0] === 0x89 && b[1] === 0x50;

// place: page index and a box in fractions of the page from its top left corner.
export async function sign(bytes, picture, { page = 0, x = 0.6, y = 0.82, w = 0.3 } = {}) {
  const doc = await loadPdf(bytes);
  if (page < 0 || page >= doc.getPageCount()) throw new UserError('That page is not in this PDF.');
  const img = isPng(picture) ? await doc.embedPng(picture) : await doc.embedJpg(picture);
  const p = doc.getPage(page);
  const { width, height } = p.getSize();
  const dw = w * width;
  const dh = dw * (img.height / img.width);
  p.drawImage(img, { x: x * width, y: height - y * height - dh, width: dw, height: dh });
  return doc.save();
}

// Redacted pages are replaced by the page's picture with the boxes painted in, so the hidden
// text is gone from the file and not only covered. images: index -> PNG or JPEG bytes.
export async function redact(bytes, images) {
  const src = await loadPdf(bytes);
  const out = await PDFDocument.create();
  const n = src.getPageCount();
  if (!Object.keys(images).length) throw new UserError('Mark what to black out first.');
  for (let i = 0; i < n; i++) {
    const pic = images[i];
    if (!pic) { const [p] = await out.copyPages(src, [i]); out.addPage(p); continue; }
    const old = src.getPage(i);
    const { width, height } = old.getSize();
    const turned = old.getRotation().angle % 180 !== 0;
    const [pw, ph] = turned ? [height, width] : [width, height];
    const img = isPng(pic) ? await out.embedPng(pic) : await out.embedJpg(pic);
    const page = out.addPage([pw, ph]);
    page.drawImage(img, { x: 0, y: 0, width: pw, height: ph });
  }
  return out.save();
}

export async function protect(bytes, password) {
  if (!password) throw new UserError('Give a password.');
  const doc = await loadPdf(bytes);
  doc.encrypt({ userPassword: password, ownerPassword: password, permissions: { printing: 'highResolution', modifying: true, copying: true, annotating: true, fillingForms: true, contentAccessibility: true, documentAssembly: true } });
  return doc.save();
}

export async function unlock(bytes, password) {
  const doc = await loadPdf(bytes, password ?? '');
  return doc.save();
}

// Text placed on pages; x and y in fractions of the page from its top left corner.
export async function addTexts(bytes, items) {
  const doc = await loadPdf(bytes);
  const font = await doc.embedFont(StandardFonts.Helvetica);
  const known = new Set(font.getCharacterSet());
  for (const it of items) {
    const page = doc.getPage(it.page);
    const { width, height } = page.getSize();
    const size = it.size || 14;
    const text = Array.from(it.text, (c) => (known.has(c.codePointAt(0)) || c === ' ' ? c : '?')).join('');
    page.drawText(text, { x: it.x * width, y: height - it.y * height - size * 0.8, size, font, color: rgb(0.05, 0.05, 0.1) });
  }
  return doc.save();
}
