// Text documents (txt, md, docx, epub) read into blocks and written as PDF, DOCX, MD, TXT, EPUB, HTML.
import { marked } from 'marked';
import * as docx from 'docx';
import JSZip from 'jszip';
import mammoth from 'mammoth';
import { htmlToBlocks, blocksToHtml, blocksToHtmlBody, escapeHtml, mergeRuns, plain } from './html.js';
import { blocksToPdf } from './pdfwrite.js';
import { UserError } from './names.js';

export const TEXT_IN = ['txt', 'md', 'epub', 'docx'];
export const TEXT_OUT = ['pdf', 'docx', 'md', 'txt', 'epub', 'html'];

export function decodeText(bytes) {
  return new TextDecoder('utf-8').decode(bytes).replace(/^\ufeff/, '').replace(/\r\n?/g, '\n');
}

export function txtToBlocks(text) {
  return text.split(/\n[ \t]*\n+/).map((p) => p.replace(/^\n+|\s+$/g, ''))
    .filter((p) => p).map((p) => ({ type: 'p', runs: [{ text: p, bold: false, italic: false, code: false }] }));
}

function inlineRuns(tokens, style = {}) {
  const out = [];
  for (const t of tokens || []) {
    if (t.type === 'strong') out.push(...inlineRuns(t.tokens, { ...style, bold: true }));
    else if (t.type === 'em') out.push(...inlineRuns(t.tokens, { ...style, italic: true }));
    else if (t.type === 'codespan') out.push({ text: decodeMd(t.text), ...style, code: true });
    else if (t.type === 'br') out.push({ text: '\n', ...style });
    else if (t.tokens) out.push(...inlineRuns(t.tokens, style));
    else out.push({ text: decodeMd(t.text ?? t.raw ?? ''), ...style });
  }
  return out;
}

// marked escapes &<>" in token text; the blocks hold plain characters.
const decodeMd = (s) => s.replace(/&amp;|&lt;|&gt;|&quot;|&#39;/g,
  (e) => ({ '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" })[e]);

const runsOf = (tokens) => mergeRuns(inlineRuns(tokens).map((r) => ({ bold: false, italic: false, code: false, ...r })));

export function mdToBlocks(text) {
  const blocks = [];
  const walk = (tokens, quote) => {
    for (const t of tokens) {
      if (t.type === 'heading') blocks.push({ type: 'h', level: t.depth, runs: runsOf(t.tokens) });
      else if (t.type === 'paragraph' || t.type === 'text') blocks.push({ type: quote ? 'quote' : 'p', runs: runsOf(t.tokens || [t]) });
      else if (t.type === 'code') blocks.push({ type: 'code', text: t.text });
      else if (t.type === 'hr') blocks.push({ type: 'hr' });
      else if (t.type === 'blockquote') walk(t.tokens, true);
      else if (t.type === 'list') {
        for (const item of t.items) {
          const inner = item.tokens.flatMap((x) => (x.type === 'text' || x.type === 'paragraph') ? inlineRuns(x.tokens || [x]) : []);
          blocks.push({ type: 'li', ordered: t.ordered, runs: mergeRuns(inner.map((r) => ({ bold: false, italic: false, code: false, ...r }))) });
        }
      } else if (t.type === 'table') {
        const row = (cells) => ({ type: 'p', runs: [{ text: cells.map((c) => decodeMd(c.text)).join('\t'), bold: false, italic: false, code: false }] });
        blocks.push(row(t.header));
        for (const r of t.rows) blocks.push(row(r));
      } else if (t.type === 'html') blocks.push(...htmlToBlocks(t.text));
    }
  };
  walk(marked.lexer(text), false);
  return blocks.filter((b) => b.type === 'hr' || b.type === 'code' || plain(b.runs).trim());
}

export async function docxToBlocks(bytes) {
  const arrayBuffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  // mammoth's browser build takes an ArrayBuffer, its node build a Buffer.
  const input = globalThis.Buffer ? { buffer: globalThis.Buffer.from(arrayBuffer) } : { arrayBuffer };
  let value;
  try { ({ value } = await mammoth.convertToHtml(input)); } catch { throw new UserError('This DOCX document is damaged.'); }
  return htmlToBlocks(value);
}

const dirOf = (p) => p.slice(0, p.lastIndexOf('/') + 1);
function joinPath(base, rel) {
  const parts = (dirOf(base) + decodeURIComponent(rel.split('#')[0])).split('/');
  const out = [];
  for (const p of parts) { if (p === '..') out.pop(); else if (p && p !== '.') out.push(p); }
  return out.join('/');
}
const attr = (tag, name) => (tag.match(new RegExp(`\\s${name}\\s*=\\s*"([^"]*)"`)) || tag.match(new RegExp(`\\s${name}\\s*=\\s*'([^']*)'`)) || [])[1];

export async function epubToBlocks(bytes) {
  let zip;
  try { zip = await JSZip.loadAsync(bytes); } catch { throw new UserError('This EPUB book is damaged.'); }
  const container = await zip.file('META-INF/container.xml')?.async('string');
  const opfPath = container && attr((container.match(/<rootfile\b[^>]*>/) || [''])[0], 'full-path');
  const opf = opfPath && await zip.file(opfPath)?.async('string');
  if (!opf) throw new UserError('This EPUB book has no contents list.');
  const manifest = new Map();
  for (const tag of opf.match(/<item\b[^>]*>/g) || []) manifest.set(attr(tag, 'id'), attr(tag, 'href'));
  const blocks = [];
  for (const tag of opf.match(/<itemref\b[^>]*>/g) || []) {
    const href = manifest.get(attr(tag, 'idref'));
    const file = href && zip.file(joinPath(opfPath, href));
    if (file) blocks.push(...htmlToBlocks(await file.async('string')));
  }
  return blocks;
}

export async function readText(bytes, ext) {
  if (ext === 'txt') return txtToBlocks(decodeText(bytes));
  if (ext === 'md') return mdToBlocks(decodeText(bytes));
  if (ext === 'docx') return docxToBlocks(bytes);
  if (ext === 'epub') return epubToBlocks(bytes);
  throw new UserError(`Text can't be read from a .${ext} file here.`);
}

function mdRuns(runs) {
  return runs.map((r) => {
    if (r.code) return '`' + r.text + '`';
    let t = r.text.replace(/([\\`*_[\]])/g, '\\$1').replace(/\n/g, '  \n');
    const edge = t.match(/^(\s*)(.*?)(\s*)$/s);
    if (!edge[2]) return t;
    const mark = (r.bold ? '**' : '') + (r.italic ? '*' : '');
    const close = (r.italic ? '*' : '') + (r.bold ? '**' : '');
    return edge[1] + mark + edge[2] + close + edge[3];
  }).join('');
}

export function blocksToMd(blocks) {
  const out = [];
  let n = 0;
  for (const b of blocks) {
    n = b.type === 'li' && b.ordered ? n + 1 : 0;
    if (b.type === 'h') out.push('#'.repeat(b.level) + ' ' + mdRuns(b.runs).replace(/\s*\n\s*/g, ' '));
    else if (b.type === 'li') out.push((b.ordered ? `${n}. ` : '- ') + mdRuns(b.runs));
    else if (b.type === 'code') out.push('```\n' + b.text + '\n```');
    else if (b.type === 'quote') out.push('> ' + mdRuns(b.runs).replace(/\n/g, '\n> '));
    else if (b.type === 'hr') out.push('---');
    else out.push(mdRuns(b.runs));
  }
  // List items of one list stay together.
  return out.reduce((acc, line, i) => acc + (i && blocks[i].type === 'li' && blocks[i - 1].type === 'li' ? '\n' : i ? '\n\n' : '') + line, '') + '\n';
}

export function blocksToTxt(blocks) {
  let n = 0;
  return blocks.map((b) => {
    n = b.type === 'li' && b.ordered ? n + 1 : 0;
    if (b.type === 'code') return b.text;
    if (b.type === 'hr') return '----';
    if (b.type === 'li') return (b.ordered ? `${n}. ` : '• ') + plain(b.runs);
    return plain(b.runs);
  }).join('\n\n') + '\n';
}

export async function blocksToDocx(blocks, title) {
  const HL = [docx.HeadingLevel.HEADING_1, docx.HeadingLevel.HEADING_2, docx.HeadingLevel.HEADING_3,
    docx.HeadingLevel.HEADING_4, docx.HeadingLevel.HEADING_5, docx.HeadingLevel.HEADING_6];
  const textRuns = (runs) => runs.flatMap((r) => r.text.split('\n').map((part, i) => new docx.TextRun({
    text: part, bold: r.bold, italics: r.italic, font: r.code ? 'Courier New' : undefined, break: i ? 1 : undefined,
  })));
  let n = 0;
  const children = blocks.map((b) => {
    n = b.type === 'li' && b.ordered ? n + 1 : 0;
    if (b.type === 'h') return new docx.Paragraph({ heading: HL[b.level - 1], children: textRuns(b.runs) });
    if (b.type === 'li' && !b.ordered) return new docx.Paragraph({ bullet: { level: 0 }, children: textRuns(b.runs) });
    if (b.type === 'li') return new docx.Paragraph({ children: [new docx.TextRun(`${n}. `), ...textRuns(b.runs)] });
    if (b.type === 'code') return new docx.Paragraph({ children: textRuns([{ text: b.text, code: true }]) });
    if (b.type === 'hr') return new docx.Paragraph({ thematicBreak: true, children: [] });
    if (b.type === 'quote') return new docx.Paragraph({ indent: { left: 720 }, children: textRuns(b.runs.map((r) => ({ ...r, italic: true }))) });
    return new docx.Paragraph({ children: textRuns(b.runs) });
  });
  const doc = new docx.Document({ title, creator: 'Tarnwick', sections: [{ children }] });
  return new Uint8Array(await docx.Packer.toArrayBuffer(doc));
}

export async function blocksToEpub(blocks, title) {
  const zip = new JSZip();
  const id = `urn:uuid:${crypto.randomUUID()}`;
  zip.file('mimetype', 'application/epub+zip', { compression: 'STORE' });
  zip.file('META-INF/container.xml', `<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>
`);
  const t = escapeHtml(title);
  zip.file('OEBPS/content.opf', `<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="bookid">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="bookid">${id}</dc:identifier><dc:title>${t}</dc:title><dc:language>en</dc:language><meta property="dcterms:modified">${new Date().toISOString().replace(/\.\d+Z$/, 'Z')}</meta></metadata>
<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/><item id="text" href="text.xhtml" media-type="application/xhtml+xml"/></manifest>
<spine><itemref idref="text"/></spine>
</package>
`);
  const page = (body) => `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><meta charset="utf-8"/><title>${t}</title></head>
<body>
${body}
</body></html>
`;
  zip.file('OEBPS/nav.xhtml', page(`<nav epub:type="toc"><ol><li><a href="text.xhtml">${t}</a></li></ol></nav>`));
  zip.file('OEBPS/text.xhtml', page(blocksToHtmlBody(blocks)));
  return zip.generateAsync({ type: 'uint8array', mimeType: 'application/epub+zip', compression: 'DEFLATE' });
}

export async function writeText(blocks, to, title) {
  if (to === 'md') return new TextEncoder().encode(blocksToMd(blocks));
  if (to === 'txt') return new TextEncoder().encode(blocksToTxt(blocks));
  if (to === 'html') return new TextEncoder().encode(blocksToHtml(blocks, title));
  if (to === 'docx') return blocksToDocx(blocks, title);
  if (to === 'epub') return blocksToEpub(blocks, title);
  if (to === 'pdf') return blocksToPdf(blocks, title);
  throw new UserError(`Text can't become ${to.toUpperCase()} here.`);
}
