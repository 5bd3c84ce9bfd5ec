import test from 'node:test';
import assert from 'node:assert/strict';
import mammoth from 'mammoth';
import { convertFile } from '../lib/convert.js';
import { readText, mdToBlocks, blocksToMd } from '../lib/text.js';
import { htmlToBlocks } from '../lib/html.js';
import { pdfLayout } from '../lib/pdfread.js';
import { enc } from './helpers.js';

const MD = `# Trip notes

Pack the **blue** bag & the *map*.

- tent
- stove

1. drive
2. walk

\`\`\`
ls -l
\`\`\`
`;
const notes = { name: 'notes.md', bytes: enc(MD) };
const buf = (u8) => Buffer.from(u8.buffer, u8.byteOffset, u8.byteLength);

test('Markdown becomes a DOCX that mammoth reads with headings, bold, lists and code', async () => {
  const [out] = await convertFile(notes, 'docx');
  assert.equal(out.name, 'notes.docx');
  const { value } = await mammoth.convertToHtml({ buffer: buf(out.bytes) });
  assert.match(value, /<h1>Trip notes<\/h1>/);
  assert.match(value, /Pack the <strong>blue<\/strong> bag &amp; the <em>map<\/em>\./);
  assert.match(value, /<li>tent<\/li><li>stove<\/li>/);
  assert.match(value, /1\. drive/);
  assert.match(value, /ls -l/);
});

test('Markdown becomes HTML, TXT, EPUB and PDF that read back to the same words', async () => {
  const html = new TextDecoder().decode((await convertFile(notes, 'html'))[0].bytes);
  assert.match(html, /<meta charset="utf-8">/);
  assert.match(html, /<h1>Trip notes<\/h1>/);
  assert.match(html, /<strong>blue<\/strong> bag &amp; the <em>map<\/em>/);
  assert.match(html, /<ul>\n<li>tent<\/li>\n<li>stove<\/li>\n<\/ul>/);

  const txt = new TextDecoder().decode((await convertFile(notes, 'txt'))[0].bytes);
  assert.match(txt, /^Trip notes\n\nPack the blue bag & the map\.\n\n• tent\n\n• stove\n\n1\. drive\n\n2\. walk\n\nls -l\n$/);

  const epub = (await convertFile(notes, 'epub'))[0];
  assert.equal(new TextDecoder().decode(epub.bytes.slice(38, 58)), 'application/epub+zip', 'mimetype comes first, stored');
  const back = await readText(epub.bytes, 'epub');
  assert.deepEqual(back.map((b) => b.type), ['h', 'p', 'li', 'li', 'li', 'li', 'code']);
  assert.equal(back[1].runs.find((r) => r.bold).text, 'blue');

  const pdf = (await convertFile(notes, 'pdf'))[0];
  const text = (await pdfLayout(pdf.bytes)).flatMap((p) => p.lines.map((l) => l.text)).join('\n');
  assert.match(text, /Trip notes/);
  assert.match(text, /Pack the blue bag & the map\./);
  assert.match(text, /stove/);
});

test('a long text wraps onto several PDF pages without losing words; odd characters print as ?', async () => {
  const words = Array.from({ length: 1500 }, (_, i) => `w${i}`).join(' ');
  const [pdf] = await convertFile({ name: 'long.txt', bytes: enc(`${words}\n\nnihao 你好`) }, 'pdf');
  const pages = await pdfLayout(pdf.bytes);
  assert.ok(pages.length >= 3);
  const all = pages.flatMap((p) => p.lines.map((l) => l.text)).join(' ');
  assert.ok(all.includes('w0 w1') && all.includes('w1499'));
  assert.match(all, /nihao \?\?/);
});

test('DOCX and EPUB become Markdown that keeps the structure', async () => {
  const [docx] = await convertFile(notes, 'docx');
  const md = new TextDecoder().decode((await convertFile({ name: 'notes.docx', bytes: docx.bytes }, 'md'))[0].bytes);
  assert.match(md, /^# Trip notes\n\nPack the \*\*blue\*\* bag & the \*map\*\.\n\n- tent\n- stove\n/);
  const [epub] = await convertFile(notes, 'epub');
  const md2 = new TextDecoder().decode((await convertFile({ name: 'notes.epub', bytes: epub.bytes }, 'md'))[0].bytes);
  assert.equal(md2, blocksToMd(mdToBlocks(MD)));
});

test('HTML reading keeps block breaks and skips head, scripts and styles', () => {
  const b = htmlToBlocks('<html><head><title>T</title><style>p{}</style></head><body><h2>A &amp; B</h2><p>one<br/>two <b>bold</b></p><script>x()</script><pre>  a\n  b</pre></body></html>');
  assert.deepEqual(b, [
    { type: 'h', level: 2, runs: [{ text: 'A & B', bold: false, italic: false, code: false }] },
    { type: 'p', runs: [{ text: 'one two ', bold: false, italic: false, code: false }, { text: 'bold', bold: true, italic: false, code: false }] },
    { type: 'code', text: '  a\n  b' },
  ]);
});

test('refusals are sentences for the user', async () => {
  await assert.rejects(convertFile(notes, 'md'), { message: 'notes.md already is MD.' });
  await assert.rejects(convertFile(notes, 'mp3'), { message: "notes.md can't become MP3 here." });
  await assert.rejects(convertFile({ name: 'book.epub', bytes: enc('not a zip') }, 'txt'), { message: 'book.epub: this EPUB book is damaged.' });
});
