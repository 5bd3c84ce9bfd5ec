// Text and its layout taken out of a PDF with pdf.js, written as DOCX, PPTX or XLSX.
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import * as docx from 'docx';
import PptxGenJS from 'pptxgenjs';
import { XLSX } from './sheets.js';
import { UserError } from './names.js';

if (typeof window !== 'undefined' && !pdfjs.GlobalWorkerOptions.workerSrc) {
  pdfjs.GlobalWorkerOptions.workerSrc = new URL('../vendor/pdfjs/pdf.worker.min.js', import.meta.url).href;
}
export { pdfjs };

export async function openPdf(bytes, password) {
  const task = pdfjs.getDocument({ data: new Uint8Array(bytes), password, isEvalSupported: false, disableFontFace: true, useSystemFonts: false, verbosity: 0 });
  try {
    return await task.promise;
  } catch (e) {
    if (e && e.name === 'PasswordException') throw new UserError(password ? 'That password does not open this PDF.' : 'This PDF is locked; unlock it first.');
    throw new UserError('This PDF is damaged or is no PDF.');
  }
}

// Pages as lines of cells: items on one baseline form a line; a wide gap starts a new cell.
export async function pdfLayout(bytes) {
  const pdf = await openPdf(bytes);
  const pages = [];
  for (let n = 1; n <= pdf.numPages; n++) {
    const page = await pdf.getPage(n);
    const view = page.getViewport({ scale: 1 });
    const content = await page.getTextContent();
    const items = content.items.filter((i) => i.str !== undefined && i.str.trim())
      .map((i) => ({ text: i.str, x: i.transform[4], y: i.transform[5], w: i.width, size: Math.hypot(i.transform[2], i.transform[3]) || i.height || 10 }))
      .sort((a, b) => b.y - a.y || a.x - b.x);
    const lines = [];
    for (const it of items) {
      const line = lines.find((l) => Math.abs(l.y - it.y) < Math.max(2, it.size * 0.4));
      if (line) line.items.push(it); else lines.push({ y: it.y, items: [it] });
    }
    for (const l of lines) {
      l.items.sort((a, b) => a.x - b.x);
      l.size = Math.max(...l.items.map((i) => i.size));
      l.x = l.items[0].x;
      l.cells = [];
      let end = -Infinity;
      for (const it of l.items) {
        const gap = it.x - end;
        const last = l.cells[l.cells.length - 1];
        if (last && gap < it.size * 1.5) last.text += (gap > it.size * 0.15 ? ' ' : '') + it.text;
        else l.cells.push({ x: it.x, text: it.text });
        end = it.x + it.w;
      }
      l.text = l.cells.map((c) => c.text).join('\t');
      delete l.items;
    }
    lines.sort((a, b) => b.y - a.y);
    pages.push({ width: view.width, height: view.height, lines });
    page.cleanup();
  }
  await pdf.destroy();
  if (!pages.some((p) => p.lines.length)) throw new UserError('This PDF holds no text to take out (it may be scanned pictures).');
  return pages;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[s.length >> 1] : 11; };

export async function layoutToDocx(pages, title) {
  const body = median(pages.flatMap((p) => p.lines.map((l) => l.size)));
  const children = [];
  pages.forEach((p, pi) => {
    p.lines.forEach((l, li) => {
      const big = l.size > body * 1.25;
      children.push(new docx.Paragraph({
        pageBreakBefore: pi > 0 && li === 0,
        heading: big ? (l.size > body * 1.6 ? docx.HeadingLevel.HEADING_1 : docx.HeadingLevel.HEADING_2) : undefined,
        indent: l.x > 90 && !big ? { left: Math.round((l.x - 72) * 20) } : undefined,
        children: l.cells.flatMap((c, i) => [...(i ? [new docx.TextRun({ text: '\t' })] : []), new docx.TextRun({ text: c.text, size: big ? undefined : Math.round(Math.min(Math.max(l.size, 6), 40) * 2) })]),
      }));
    });
  });
  const doc = new docx.Document({ title, creator: 'Tarnwick', sections: [{ children }] });
  return new Uint8Array(await docx.Packer.toArrayBuffer(doc));
}

export async function layoutToPptx(pages, title) {
  const pptx = new PptxGenJS();
  const w = pages[0].width / 72, h = pages[0].height / 72;
  pptx.defineLayout({ name: 'PAGE', width: w, height: h });
  pptx.layout = 'PAGE';
  pptx.title = title;
  for (const p of pages) {
    const slide = pptx.addSlide();
    for (const l of p.lines) {
      const size = Math.min(Math.max(l.size, 6), 60);
      slide.addText(l.cells.map((c) => c.text).join('    '), {
        x: l.x / 72, y: (p.height - l.y - size) / 72, w: Math.max(0.5, (p.width - l.x) / 72 - 0.1), h: (size * 1.3) / 72,
        fontSize: size, fontFace: 'Helvetica', margin: 0, valign: 'bottom', fit: 'none',
      });
    }
  }
  return new Uint8Array(await pptx.write({ outputType: 'arraybuffer' }));
}

const NUMBER = /^-?\d{1,15}([.,]\d+)?$/;

// Cells line up in columns by their left edges, page by page.
export function layoutToXlsx(pages) {
  const book = XLSX.utils.book_new();
  pages.forEach((p, i) => {
    const starts = [...new Set(p.lines.flatMap((l) => l.cells.map((c) => Math.round(c.x))))].sort((a, b) => a - b);
    const cols = [];
    for (const x of starts) if (!cols.length || x - cols[cols.length - 1] > 12) cols.push(x);
    const column = (x) => { let k = 0; while (k + 1 < cols.length && cols[k + 1] - 12 <= x) k++; return k; };
    const rows = p.lines.map((l) => {
      const row = [];
      for (const c of l.cells) {
        let k = column(c.x);
        while (row[k] !== undefined) k++;
        row[k] = NUMBER.test(c.text.trim()) ? Number(c.text.trim().replace(',', '.')) : c.text;
      }
      return Array.from(row, (v) => v ?? '');
    });
    XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), `Page ${i + 1}`);
  });
  return new Uint8Array(XLSX.write(book, { type: 'array', bookType: 'xlsx', compression: true }));
}
