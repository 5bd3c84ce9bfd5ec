// Laying text and tables out on A4 pages with the standard PDF fonts.
import { PDFDocument, StandardFonts, rgb } from '@cantoo/pdf-lib';
import { plain } from './html.js';

const A4 = [595.28, 841.89];
const MARGIN = 56;

async function fonts(doc) {
  const f = {
    regular: await doc.embedFont(StandardFonts.Helvetica),
    bold: await doc.embedFont(StandardFonts.HelveticaBold),
    italic: await doc.embedFont(StandardFonts.HelveticaOblique),
    boldItalic: await doc.embedFont(StandardFonts.HelveticaBoldOblique),
    code: await doc.embedFont(StandardFonts.Courier),
  };
  // The standard fonts cover Latin-1 and a few more; other characters print as "?".
  const known = new Set(f.regular.getCharacterSet());
  f.clean = (s) => Array.from(s, (c) => (known.has(c.codePointAt(0)) || c === ' ' ? c : c === '\t' ? '    ' : '?')).join('');
  return f;
}

const pick = (f, r) => (r.code ? f.code : r.bold && r.italic ? f.boldItalic : r.bold ? f.bold : r.italic ? f.italic : f.regular);

// Runs broken into lines no wider than width; "\n" always breaks.
export function wrapRuns(runs, width, size, f) {
  const lines = [[]];
  let x = 0;
  for (const r of runs) {
    const font = pick(f, r);
    for (const [i, para] of r.text.split('\n').entries()) {
      if (i) { lines.push([]); x = 0; }
      for (const word of para.split(/(?<=\s)/)) {
        let w = font.widthOfTextAtSize(word, size);
        if (x + w > width && x > 0) { lines.push([]); x = 0; }
        let rest = word;
        while (w > width && rest.length > 1) {
          let n = Math.max(1, Math.floor(rest.length * width / w));
          while (n > 1 && font.widthOfTextAtSize(rest.slice(0, n), size) > width) n--;
          lines[lines.length - 1].push({ text: rest.slice(0, n), font });
          lines.push([]);
          rest = rest.slice(n);
          w = font.widthOfTextAtSize(rest, size);
        }
        lines[lines.length - 1].push({ text: rest, font });
        x += w;
      }
    }
  }
  return lines;
}

class Writer {
  constructor(doc, f, size = A4) {
    Object.assign(this, { doc, f, size, page: null, y: 0 });
  }
  newPage() { this.page = this.doc.addPage(this.size); this.y = this.size[1] - MARGIN; }
  need(h) { if (!this.page || this.y - h < MARGIN) this.newPage(); }
  line(segs, size, indent = 0, lead = 1.35) {
    this.need(size * lead);
    this.y -= size * lead;
    let x = MARGIN + indent;
    for (const s of segs) {
      if (s.text) this.page.drawText(s.text, { x, y: this.y + size * 0.25, size, font: s.font, color: rgb(0.1, 0.1, 0.12) });
      x += s.font.widthOfTextAtSize(s.text, size);
    }
  }
}

export async function blocksToPdf(blocks, title) {
  const doc = await PDFDocument.create();
  doc.setTitle(title || '');
  doc.setProducer('Tarnwick');
  const f = await fonts(doc);
  const w = new Writer(doc, f);
  const width = A4[0] - 2 * MARGIN;
  let n = 0;
  w.newPage();
  for (const b of blocks) {
    n = b.type === 'li' && b.ordered ? n + 1 : 0;
    if (b.type === 'hr') { w.need(14); w.y -= 7; w.page.drawLine({ start: { x: MARGIN, y: w.y }, end: { x: A4[0] - MARGIN, y: w.y }, thickness: 0.5, color: rgb(0.7, 0.7, 0.7) }); w.y -= 7; continue; }
    const size = b.type === 'h' ? [22, 18, 15, 13, 12, 11][b.level - 1] : b.type === 'code' ? 9.5 : 11;
    let runs = b.type === 'code' ? [{ text: b.text, code: true }] : b.runs;
    if (b.type === 'h') runs = runs.map((r) => ({ ...r, bold: true }));
    if (b.type === 'quote') runs = runs.map((r) => ({ ...r, italic: true }));
    runs = runs.map((r) => ({ ...r, text: f.clean(r.text) }));
    const indent = b.type === 'li' || b.type === 'quote' ? 18 : 0;
    if (b.type === 'li') runs = [{ text: b.ordered ? `${n}. ` : '\u2022 ' }, ...runs];
    if (b.type === 'h') w.y -= size * 0.4;
    for (const segs of wrapRuns(runs, width - indent, size, f)) w.line(segs, size, indent);
    w.y -= b.type === 'li' ? 2 : size * 0.6;
  }
  return doc.save();
}

// A table on pages, landscape when it is wide; cells cut to their column with an ellipsis.
export async function rowsToPdf(sheets, title) {
  const doc = await PDFDocument.create();
  doc.setTitle(title || '');
  doc.setProducer('Tarnwick');
  const f = await fonts(doc);
  for (const { name, rows } of sheets) {
    const cols = Math.max(1, ...rows.map((r) => r.length));
    const landscape = cols > 6;
    const size = landscape ? [A4[1], A4[0]] : A4;
    const w = new Writer(doc, f, size);
    const avail = size[0] - 2 * MARGIN;
    const fs = 9;
    const want = Array.from({ length: cols }, (_, c) => Math.max(24, ...rows.slice(0, 200).map((r) => f.regular.widthOfTextAtSize(f.clean(String(r[c] ?? '')), fs) + 20)));
    const total = want.reduce((a, b) => a + b, 0);
    const widths = want.map((x) => (total > avail ? x * avail / total : x));
    w.newPage();
    if (sheets.length > 1) w.line([{ text: f.clean(name), font: f.bold }], 12);
    for (const [ri, r] of rows.entries()) {
      w.need(fs * 1.6);
      w.y -= fs * 1.6;
      let x = MARGIN;
      for (let c = 0; c < cols; c++) {
        let t = f.clean(String(r[c] ?? ''));
        const font = ri === 0 ? f.bold : f.regular;
        while (t && font.widthOfTextAtSize(t, fs) > widths[c] - 6) t = t.slice(0, -2) + '\u2026';
        if (t) w.page.drawText(t, { x: x + 3, y: w.y + 3, size: fs, font, color: rgb(0.1, 0.1, 0.12) });
        x += widths[c];
      }
      w.page.drawLine({ start: { x: MARGIN, y: w.y }, end: { x: MARGIN + widths.reduce((a, b) => a + b, 0), y: w.y }, thickness: 0.3, color: rgb(0.8, 0.8, 0.82) });
    }
  }
  return doc.save();
}

export { plain };
