// Each tool page driven through the real tool window (WebKitGTK) under Xvfb: --try for the hidden
// automatic convert window, --window with TW_WINDOW_EVAL for the pages a person uses.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { PDFDocument, StandardFonts } from '@cantoo/pdf-lib';
import mammoth from 'mammoth';
import * as XLSXns from 'xlsx';

const XLSX = XLSXns.read ? XLSXns : XLSXns.default;
const DREVEL = process.env.TW_DREVEL;
const skip = !DREVEL || !process.env.DISPLAY ? 'needs TW_DREVEL and a display' : false;

function folder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-window-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function drevel(args, script) {
  const env = { ...process.env, TW_DREVEL_DEBUG: '1', TW_TRY_IDLE: '0.2' };
  if (script) env.TW_WINDOW_EVAL = script;
  const r = spawnSync(DREVEL, args, { env, encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${args.join(' ')}\n${r.stderr}`);
  return r.stdout + r.stderr;
}

// The page's own steps, then the status line once it says how it went, then the close route.
const script = (steps) => `
  const until = async (f) => { for (let i = 0; i < 900 && !f(); i++) await new Promise((r) => setTimeout(r, 100)); };
  const $ = (s) => document.querySelector(s);
  const status = () => $('#status').textContent;
  await until(() => $('#go') && !$('#go').disabled && !document.body.classList.contains('busy'));
  ${steps}
  await until(() => /Saved|can.t|couldn.t|locked/.test(status()));
  const s = status();
  setTimeout(() => fetch('/close', { method: 'POST' }), 300);
  return s;`;
// Pointer strokes over an element, in fractions of its size.
const DRAG = `const drag = (el, pts) => { const r = el.getBoundingClientRect();
  const at = ([x, y]) => ({ clientX: r.left + x * r.width, clientY: r.top + y * r.height, bubbles: true, pointerId: 1 });
  el.dispatchEvent(new PointerEvent('pointerdown', at(pts[0])));
  for (const p of pts.slice(1)) el.dispatchEvent(new PointerEvent('pointermove', at(p)));
  el.dispatchEvent(new PointerEvent('pointerup', at(pts[pts.length - 1]))); };`;
const evalLine = (out) => (out.match(/eval: (\w+)\((.*)\)/) || [])[0] || out.slice(-600);
const made = (dir, name) => fs.readFileSync(path.join(dir, name));

function pdfOf(n) {
  return (async () => {
    const doc = await PDFDocument.create();
    const font = await doc.embedFont(StandardFonts.Helvetica);
    for (let i = 0; i < n; i++) doc.addPage([300, 400]).drawText(`Page ${i + 1}`, { x: 30, y: 350, size: 14, font });
    return doc.save();
  })();
}
const pageCount = async (bytes) => (await PDFDocument.load(bytes)).getPageCount();
const ffmpeg = (args) => assert.equal(spawnSync('ffmpeg', ['-v', 'error', ...args]).status, 0);
const probe = (file) => spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name:format=duration', '-of', 'json', file], { encoding: 'utf8' });

test('convert page in the hidden window: CSV to XLSX, Markdown to DOCX and HTML, webm to MP4', { skip }, async (t) => {
  const dir = folder(t);
  fs.writeFileSync(path.join(dir, 'stock.csv'), 'name,qty\nPens,12\n');
  fs.writeFileSync(path.join(dir, 'notes.md'), '# Plan\n\nBring **rope**.\n');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-f', 'lavfi', '-i', 'sine', '-t', '1', '-c:v', 'libvpx', '-c:a', 'libopus', path.join(dir, 'clip.webm')]);

  assert.match(drevel(['--try', 'xlsx', path.join(dir, 'stock.csv')]), /ok: Saved as stock\.xlsx/);
  const book = XLSX.read(made(dir, 'stock.xlsx'), { type: 'buffer' });
  assert.deepEqual(XLSX.utils.sheet_to_json(book.Sheets[book.SheetNames[0]], { header: 1 }), [['name', 'qty'], ['Pens', 12]]);

  assert.match(drevel(['--try', 'docx', path.join(dir, 'notes.md')]), /ok: Saved as notes\.docx/);
  assert.match((await mammoth.convertToHtml({ buffer: made(dir, 'notes.docx') })).value, /<h1>Plan<\/h1><p>Bring <strong>rope<\/strong>\.<\/p>/);
  assert.match(drevel(['--try', 'html', path.join(dir, 'notes.md')]), /ok: Saved as notes\.html/);
  assert.match(made(dir, 'notes.html').toString(), /<h1>Plan<\/h1>/);

  assert.match(drevel(['--try', 'mp4', path.join(dir, 'clip.webm')]), /ok: Saved as clip\.mp4/);
  assert.deepEqual(JSON.parse(probe(path.join(dir, 'clip.mp4')).stdout).streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
});

test('a failing conversion reports its sentence and leaves nothing behind', { skip }, (t) => {
  const dir = folder(t);
  fs.writeFileSync(path.join(dir, 'book.epub'), 'not a book');
  assert.match(drevel(['--try', 'pdf', path.join(dir, 'book.epub')]), /book\.epub: this EPUB book is damaged\./);
  assert.deepEqual(fs.readdirSync(dir), ['book.epub']);
});

test('PDF tools page redacts and signs', { skip }, async (t) => {
  const dir = folder(t);
  const src = path.join(dir, 'three.pdf');
  fs.writeFileSync(src, await pdfOf(3));
  assert.match(evalLine(drevel(['--window', 'pdf:redact', src], script(`${DRAG} drag($('.stage canvas'), [[0.02, 0.02], [0.9, 0.3]]); $('#go').click();`))), /Saved as three redacted\.pdf/);
  const { pdfLayout } = await import('../lib/pdfread.js');
  assert.deepEqual((await pdfLayout(made(dir, 'three redacted.pdf'))).map((p) => p.lines.map((l) => l.text).join()), ['', 'Page 2', 'Page 3']);
  assert.match(evalLine(drevel(['--window', 'pdf:sign', src], script(`${DRAG} drag($('#controls canvas'), [[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]); $('#go').click();`))), /Saved as three signed\.pdf/);
  const images = spawnSync('pdfimages', ['-list', path.join(dir, 'three signed.pdf')], { encoding: 'utf8' }).stdout.split('\n').slice(2).filter(Boolean);
  assert.match(images[0], /^\s+3\s+0 image\s+480\s+150/, 'the drawn signature on the last page');
});

test('PDF tools page splits, watermarks and protects', { skip }, async (t) => {
  const dir = folder(t);
  const src = path.join(dir, 'three.pdf');
  fs.writeFileSync(src, await pdfOf(3));
  assert.match(evalLine(drevel(['--window', 'pdf:split', src], script("$('#go').click();"))), /success\(Saved 3 files\)/);
  assert.deepEqual(await Promise.all([1, 2, 3].map((k) => pageCount(made(dir, `three part ${k}.pdf`)))), [1, 1, 1]);

  assert.match(evalLine(drevel(['--window', 'pdf:watermark', src], script("$('input[type=text]').value = 'SECRET'; $('#go').click();"))), /Saved as three watermarked\.pdf/);
  const { pdfLayout } = await import('../lib/pdfread.js');
  const pages = await pdfLayout(made(dir, 'three watermarked.pdf'));
  assert.deepEqual(pages.map((p) => p.lines.some((l) => l.text.includes('SECRET'))), [true, true, true]);

  assert.match(evalLine(drevel(['--window', 'pdf:protect', src], script("for (const i of document.querySelectorAll('input[type=password]')) i.value = 'pw'; $('#go').click();"))), /Saved as three protected\.pdf/);
  const locked = path.join(dir, 'three protected.pdf');
  assert.equal(spawnSync('qpdf', ['--requires-password', locked]).status, 0);
  assert.equal(spawnSync('qpdf', ['--check', '--password=pw', locked]).status, 0);
  assert.match(evalLine(drevel(['--window', 'pdf:unlock', locked], script("$('input[type=password]').value = 'pw'; $('#go').click();"))), /Saved as three protected unlocked\.pdf/);
  assert.equal(spawnSync('qpdf', ['--requires-password', path.join(dir, 'three protected unlocked.pdf')]).status, 2);
});

test('media tools trim a webm and the media editor joins two MP4s', { skip }, (t) => {
  const dir = folder(t);
  const a = path.join(dir, 'a.webm'), b = path.join(dir, 'b.mp4'), c = path.join(dir, 'c.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-f', 'lavfi', '-i', 'sine', '-t', '2', '-c:v', 'libvpx', '-c:a', 'libopus', a]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-f', 'lavfi', '-i', 'sine', '-t', '2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', b]);
  fs.copyFileSync(b, c);
  assert.match(evalLine(drevel(['--window', 'media:trim', a], script("document.querySelectorAll('#controls input')[1].value = '1'; $('#go').click();"))), /Saved as a trimmed\.webm/);
  assert.ok(Math.abs(Number(JSON.parse(probe(path.join(dir, 'a trimmed.webm')).stdout).format.duration) - 1) < 0.3);
  assert.match(evalLine(drevel(['--window', 'edit:join', b, c], script("$('#go').click();"))), /Saved as b joined\.mp4/);
  assert.ok(Math.abs(Number(JSON.parse(probe(path.join(dir, 'b joined.mp4')).stdout).format.duration) - 4) < 0.4);
});

test('the picture, PDF and document editors save their edits beside the file', { skip }, async (t) => {
  const dir = folder(t);
  const photo = path.join(dir, 'photo.png');
  assert.equal(spawnSync('convert', ['-size', '120x80', 'gradient:red-blue', photo]).status, 0);
  assert.match(evalLine(drevel(['--window', 'edit', photo], script("document.querySelector('[title^=\"Turn right\"]').click(); $('#go').click();"))), /Saved as photo edited\.png/);
  assert.match(spawnSync('identify', ['-format', '%wx%h', path.join(dir, 'photo edited.png')], { encoding: 'utf8' }).stdout, /^80x120$/);

  const pdf = path.join(dir, 'three.pdf');
  fs.writeFileSync(pdf, await pdfOf(3));
  assert.match(evalLine(drevel(['--window', 'edit', pdf], script("document.querySelectorAll('.page')[1].querySelector('[title=\"Leave out\"]').click(); $('#go').click();"))), /Saved as three edited\.pdf/);
  assert.equal(await pageCount(made(dir, 'three edited.pdf')), 2);

  const { blocksToDocx, mdToBlocks } = await import('../lib/text.js');
  const doc = path.join(dir, 'letter.docx');
  fs.writeFileSync(doc, await blocksToDocx(mdToBlocks('# Dear Sam\n\nSee you.\n'), 'letter'));
  assert.match(evalLine(drevel(['--window', 'edit', doc], script("$('#doc h1').textContent = 'Dear Alex'; $('#go').click();"))), /Saved as letter edited\.docx/);
  assert.match((await mammoth.convertToHtml({ buffer: made(dir, 'letter edited.docx') })).value, /<h1>Dear Alex<\/h1><p>See you\.<\/p>/);
});

// What the page returned from its evaluated script, as JSON.
const evalJson = (out) => {
  const m = out.match(/eval: success\((.*)\)/);
  assert.ok(m, out.slice(-600));
  return JSON.parse(m[1]);
};
// Whether an element lies whole inside the page's main area, and its size.
const FITS = `const fits = (el) => { const r = el.getBoundingClientRect(), m = document.querySelector('main').getBoundingClientRect();
  return {inside: r.left >= m.left - 1 && r.right <= m.right + 1 && r.top >= m.top - 1 && r.bottom <= m.bottom + 1,
          width: Math.round(r.width), height: Math.round(r.height)}; };`;
const UNTIL = `const until = async (f) => { for (let i = 0; i < 900 && !f(); i++) await new Promise((r) => setTimeout(r, 100)); };
  const $ = (s) => document.querySelector(s);`;
const closeSoon = "setTimeout(() => fetch('/close', { method: 'POST' }), 300);";

test('previews fit the window upright and on their side', { skip }, async (t) => {
  const dir = folder(t);
  for (const [w, h] of [[600, 1800], [1800, 600]]) {
    const photo = path.join(dir, `${w}x${h}.png`);
    assert.equal(spawnSync('convert', ['-size', `${w}x${h}`, 'gradient:red-blue', photo]).status, 0);
    const seen = evalJson(drevel(['--window', 'edit', photo], `${UNTIL} ${FITS}
      await until(() => $('#picture') && !document.body.classList.contains('busy'));
      const first = fits($('#picture'));
      document.querySelector('[title^="Turn right"]').click();
      const turned = fits($('#picture'));
      ${closeSoon}
      return JSON.stringify({first, turned});`));
    for (const [what, view, [pw, ph]] of [['as it is', seen.first, [w, h]], ['turned', seen.turned, [h, w]]]) {
      assert.ok(view.inside, `${w}x${h} ${what}: ${JSON.stringify(seen)}`);
      assert.ok(Math.abs(view.width / view.height - pw / ph) < 0.02, `${w}x${h} ${what} keeps its shape: ${JSON.stringify(view)}`);
      assert.ok(Math.max(view.width, view.height) > 300, `${w}x${h} ${what} is shown large: ${JSON.stringify(view)}`);
    }
  }

  const doc = await PDFDocument.create();
  doc.addPage([300, 400]);
  doc.addPage([842, 595]);
  const pdf = path.join(dir, 'two ways.pdf');
  fs.writeFileSync(pdf, await doc.save());
  const pages = evalJson(drevel(['--window', 'pdf:redact', pdf], `${UNTIL} ${FITS}
    await until(() => $('.stage canvas') && !document.body.classList.contains('busy'));
    const first = $('.stage canvas');
    const upright = fits(first);
    document.querySelector('[title="Next page"]').click();
    await until(() => $('.stage canvas') && $('.stage canvas') !== first);
    const wide = fits($('.stage canvas'));
    ${closeSoon}
    return JSON.stringify({upright, wide});`));
  assert.ok(pages.upright.inside && pages.wide.inside, JSON.stringify(pages));
  assert.ok(pages.upright.height > pages.upright.width && pages.wide.width > pages.wide.height, JSON.stringify(pages));
});

test('the Protect page lines its two password fields up', { skip }, async (t) => {
  const dir = folder(t);
  const src = path.join(dir, 'one.pdf');
  fs.writeFileSync(src, await pdfOf(1));
  const boxes = evalJson(drevel(['--window', 'pdf:protect', src], `${UNTIL}
    await until(() => $('#again'));
    const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.width, r.height]; };
    ${closeSoon}
    return JSON.stringify([box($('#password')), box($('#again'))]);`));
  assert.deepEqual(boxes[0], boxes[1]);
  assert.ok(boxes[0][1] > 100, JSON.stringify(boxes));
});
