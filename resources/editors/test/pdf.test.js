import test from 'node:test';
import assert from 'node:assert/strict';
import { PDFDocument, StandardFonts } from '@cantoo/pdf-lib';
import * as XLSXns from 'xlsx';
import mammoth from 'mammoth';
import JSZip from 'jszip';
import * as tools from '../lib/pdftools.js';
import { pdfLayout } from '../lib/pdfread.js';
import { convertFile } from '../lib/convert.js';
import { tool } from './helpers.js';

const XLSX = XLSXns.read ? XLSXns : XLSXns.default;

async function pages(n, lines = (i) => [`Page ${i + 1}`]) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (let i = 0; i < n; i++) {
    const p = doc.addPage([300, 400]);
    lines(i).forEach((t, k) => { for (const [x, cell] of t.split('|').entries()) p.drawText(cell, { x: 30 + x * 90, y: 360 - k * 20, size: 12, font }); });
  }
  return doc.save();
}
const texts = async (bytes) => (await pdfLayout(bytes)).map((p) => p.lines.map((l) => l.text).join('/'));

test('page numbers read as ranges; bad ranges get a sentence', () => {
  assert.deepEqual(tools.parsePages('1-3, 5', 6), [0, 1, 2, 4]);
  assert.deepEqual(tools.parsePages('4-', 6), [3, 4, 5]);
  assert.deepEqual(tools.parsePages('3-1', 6), [2, 1, 0]);
  assert.throws(() => tools.parsePages('7', 6), { message: 'This PDF has 6 pages; 7 is past its end.' });
  assert.throws(() => tools.parsePages('a', 6), { message: '"a" is no page or page range.' });
  assert.throws(() => tools.parsePages(' ', 6), { message: 'Give the pages, such as 1-3, 5.' });
  assert.deepEqual(tools.everyN(5, 2), [[0, 1], [2, 3], [4]]);
});

test('split, extract, remove and organize keep the right pages in the right order', async () => {
  const src = await pages(5);
  const parts = await tools.split(src, tools.everyN(5, 2));
  assert.deepEqual(await Promise.all(parts.map(texts)), [['Page 1', 'Page 2'], ['Page 3', 'Page 4'], ['Page 5']]);
  assert.deepEqual(await texts(await tools.extract(src, [4, 0])), ['Page 5', 'Page 1']);
  assert.deepEqual(await texts(await tools.remove(src, [1, 3])), ['Page 1', 'Page 3', 'Page 5']);
  await assert.rejects(tools.remove(src, [0, 1, 2, 3, 4]), { message: 'Removing every page would leave nothing.' });
  const turned = await PDFDocument.load(await tools.organize(src, [2, 0], { 2: 90 }));
  assert.deepEqual(turned.getPages().map((p) => p.getRotation().angle), [90, 0]);
  assert.deepEqual(await texts(await turned.save()), ['Page 3', 'Page 1']);
});

test('a watermark lands on every page and the result passes qpdf --check', async (t) => {
  const out = await tools.watermark(await pages(2), 'DRAFT');
  assert.deepEqual((await texts(out)).map((s) => s.includes('DRAFT')), [true, true]);
  assert.equal(tool(t, 'qpdf', ['--check', '{}'], out).status, 0);
  await assert.rejects(tools.watermark(await pages(1), '  '), { message: 'Write the watermark text.' });
});

test('text added to a page reads back there and only there', async () => {
  const out = await tools.addTexts(await pages(2), [{ page: 1, x: 0.1, y: 0.5, text: 'Paid in full' }]);
  assert.deepEqual(await texts(out), ['Page 1', 'Page 2/Paid in full']);
});

test('redacted pages keep their size but lose their text', async () => {
  const src = await pages(2);
  const png = Uint8Array.from(Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64'));
  const out = await tools.redact(src, { 0: png });
  const doc = await PDFDocument.load(out);
  assert.deepEqual(doc.getPages().map((p) => [p.getWidth(), p.getHeight()]), [[300, 400], [300, 400]]);
  const layout = await pdfLayout(out);
  assert.deepEqual(layout.map((p) => p.lines.length), [0, 1]);
  const signed = await tools.sign(src, png, { page: 1 });
  assert.equal((await PDFDocument.load(signed)).getPageCount(), 2);
});

test('protect locks with the password as qpdf sees it; unlock opens it again', async (t) => {
  const locked = await tools.protect(await pages(1), 'pw 1');
  assert.equal(tool(t, 'qpdf', ['--requires-password', '{}'], locked).status, 0, 'a password is needed');
  assert.equal(tool(t, 'qpdf', ['--check', '--password=pw 1', '{}'], locked).status, 0);
  assert.equal(await tools.isLocked(locked), true);
  await assert.rejects(tools.unlock(locked, 'wrong'), { message: 'That password does not open this PDF.' });
  await assert.rejects(tools.split(locked, [[0]]), { message: 'This PDF is locked; unlock it first.' });
  const open = await tools.unlock(locked, 'pw 1');
  assert.equal(tool(t, 'qpdf', ['--requires-password', '{}'], open).status, 2, 'not encrypted');
  assert.deepEqual(await texts(open), ['Page 1']);
});

test('a PDF table becomes XLSX columns, DOCX paragraphs and PPTX slides', async () => {
  const src = await pages(2, (i) => (i ? ['Notes'] : ['Item|Count', 'Pens|12', 'Ink|3.5']));
  const pdf = { name: 'report.pdf', bytes: src };
  const book = XLSX.read((await convertFile(pdf, 'xlsx'))[0].bytes, { type: 'array' });
  assert.deepEqual(book.SheetNames, ['Page 1', 'Page 2']);
  assert.deepEqual(XLSX.utils.sheet_to_json(book.Sheets['Page 1'], { header: 1 }), [['Item', 'Count'], ['Pens', 12], ['Ink', 3.5]]);
  const docx = (await convertFile(pdf, 'docx'))[0];
  const { value } = await mammoth.extractRawText({ buffer: Buffer.from(docx.bytes) });
  assert.match(value, /Item\tCount\n\nPens\t12\n\nInk\t3\.5\n\nNotes/);
  const zip = await JSZip.loadAsync((await convertFile(pdf, 'pptx'))[0].bytes);
  assert.ok(zip.file('ppt/slides/slide2.xml') && !zip.file('ppt/slides/slide3.xml'));
  assert.match(await zip.file('ppt/slides/slide1.xml').async('string'), /Pens/);
});

test('a PDF without text and a broken PDF are refused with sentences', async () => {
  await assert.rejects(convertFile({ name: 'scan.pdf', bytes: await pages(1, () => []) }, 'docx'), { message: 'scan.pdf: this PDF holds no text to take out (it may be scanned pictures).' });
  await assert.rejects(convertFile({ name: 'x.pdf', bytes: new TextEncoder().encode('%PDF-1.4 nonsense') }, 'xlsx'), { message: 'x.pdf: this PDF is damaged or is no PDF.' });
});
