// Each tool page driven through the real tool window (WebKitGTK) under Xvfb: --try for the hidden
// automatic convert window, --window with TW_WINDOW_EVAL for the pages a person uses. What a page
// saved is read back with tools of their own (qpdf, poppler, ffprobe, ImageMagick, LibreOffice).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { PDFDocument, StandardFonts, rgb } from '@cantoo/pdf-lib';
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

const drevelEnv = (script) => ({ ...process.env, TW_DREVEL_DEBUG: '1', TW_TRY_IDLE: '0.2', ...(script ? { TW_WINDOW_EVAL: script } : {}) });

function drevel(args, script) {
  const r = spawnSync(DREVEL, args, { env: drevelEnv(script), encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${args.join(' ')}\n${r.stderr}`);
  return r.stdout + r.stderr;
}

// The page's own steps, then the status line once it says how it went; the window closes
// whatever happened, so that a step that fails ends the run at once with its reason. Every
// step waits for the very element or state it drives.
const script = (steps) => `
  const until = async (f, what) => {
    for (let i = 0; i < 900; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); }
    throw new Error('still waiting for ' + what + ' (the page says: ' + ($('#status')?.textContent || 'nothing') + ')');
  };
  const $ = (s) => document.querySelector(s);
  const $$ = (s) => [...document.querySelectorAll(s)];
  const idle = () => !document.body.classList.contains('busy');
  const ready = (s) => until(() => idle() && $(s) && !$(s).disabled && $(s), s);
  const status = () => $('#status').textContent;
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // The test's turn: input n is read until the test has written "go" into it.
  const gate = async (n) => { for (;;) { if (new TextDecoder().decode(await tarnwick.read(n)).startsWith('go')) return; await new Promise((r) => setTimeout(r, 100)); } };
  try {
    // The page's module has run once it has named its files; before that the buttons are the
    // document's own and do nothing.
    await until(() => $('#files')?.textContent, 'the page');
    ${steps}
    await until(() => idle() && /Saved|can.t|couldn.t|locked/.test(status()), 'the result');
    return status();
  } finally {
    setTimeout(() => fetch('/close', { method: 'POST' }), 300);
  }`;
// Pointer strokes over an element, in fractions of its size.
const DRAG = `const drag = (el, pts) => { const r = el.getBoundingClientRect();
  const at = ([x, y]) => ({ clientX: r.left + x * r.width, clientY: r.top + y * r.height, bubbles: true, pointerId: 1 });
  el.dispatchEvent(new PointerEvent('pointerdown', at(pts[0])));
  for (const p of pts.slice(1)) el.dispatchEvent(new PointerEvent('pointermove', at(p)));
  el.dispatchEvent(new PointerEvent('pointerup', at(pts[pts.length - 1]))); };`;
const evalLine = (out) => (out.match(/eval: (\w+)\((.*)\)/) || [])[0] || out.slice(-600);
const made = (dir, name) => fs.readFileSync(path.join(dir, name));
const run = (cmd, args) => spawnSync(cmd, args, { encoding: 'utf8' });
// ---- independent readers ----------------------------------------------------------------------

const pdfPages = (file, password) => Number(run('qpdf', [...(password ? [`--password=${password}`] : []), '--show-npages', file]).stdout);
// Each page's text as poppler reads it, blanks squeezed.
const pdfTexts = (file, password) =>
  run('pdftotext', [...(password ? ['-upw', password] : []), file, '-']).stdout.split('\f').slice(0, -1).map((p) => p.replace(/\s+/g, ' ').trim());
const pdfRotations = (file) => [...run('pdfinfo', ['-f', '1', '-l', '99', file]).stdout.matchAll(/Page\s+\d+ rot:\s+(\d+)/g)].map((m) => Number(m[1]));
// The pictures on the pages (their masks left out): [page, width, height].
const pdfImages = (file) => run('pdfimages', ['-list', file]).stdout.split('\n').slice(2).filter(Boolean).map((l) => l.trim().split(/\s+/))
  .filter((f) => f[2] === 'image').map((f) => [Number(f[0]), Number(f[3]), Number(f[4])]);
const probe = (file) => JSON.parse(run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:format=duration', '-of', 'json', file]).stdout || '{}');
const duration = (file) => Number(probe(file).format?.duration);
const kinds = (file) => (probe(file).streams || []).map((s) => s.codec_type).sort();
// The colour at x,y as r,g,b in 0..255.
const pixel = (file, x, y) => run('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:']).stdout.split(',').map(Number);
// A document or sheet as LibreOffice writes it out in another format.
function office(file, to) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-office-read-'));
  try {
    const r = run('soffice', [`-env:UserInstallation=file://${out}/profile`, '--headless', '--convert-to', to, '--outdir', out, file]);
    const name = fs.readdirSync(out).find((n) => n !== 'profile');
    assert.ok(name, r.stderr);
    return fs.readFileSync(path.join(out, name), 'utf8');
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

// ---- inputs -----------------------------------------------------------------------------------

// Pages that say their number, the upper part of each filled dark, so that a thumbnail shows ink.
async function pdfOf(n) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (let i = 0; i < n; i++) {
    const page = doc.addPage([300, 400]);
    page.drawRectangle({ x: 20, y: 200, width: 260, height: 120, color: rgb(0.1, 0.1, 0.2) });
    page.drawText(`Page ${i + 1}`, { x: 30, y: 350, size: 14, font });
  }
  return doc.save();
}
const ffmpeg = (args) => assert.equal(spawnSync('ffmpeg', ['-v', 'error', ...args]).status, 0);
const clip = (file, seconds, codecs) => ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-f', 'lavfi', '-i', 'sine', '-t', String(seconds), ...codecs, file]);
const H264 = ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'];

const THREE = ['Page 1', 'Page 2', 'Page 3'];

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
  assert.deepEqual(probe(path.join(dir, 'clip.mp4')).streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
});

test('a failing conversion reports its sentence and leaves nothing behind', { skip }, (t) => {
  const dir = folder(t);
  fs.writeFileSync(path.join(dir, 'book.epub'), 'not a book');
  assert.match(drevel(['--try', 'pdf', path.join(dir, 'book.epub')]), /book\.epub: this EPUB book is damaged\./);
  assert.deepEqual(fs.readdirSync(dir), ['book.epub']);
});
// One row a tool: its window, its inputs, what a person does, what the page says, and what the
// saved file must hold as read back by another program.
const TOOLS = [
  {
    tool: 'pdf:organize', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: "await ready('.page [title=\"Later\"]'); $$('.page')[0].querySelector('[title=\"Later\"]').click(); $$('.page')[2].querySelector('[title=\"Turn\"]').click(); (await ready('#go')).click();",
    says: /Saved as three organized\.pdf/,
    check: (dir) => {
      const out = path.join(dir, 'three organized.pdf');
      assert.equal(pdfPages(out), 3);
      assert.deepEqual(pdfTexts(out), ['Page 2', 'Page 1', 'Page 3']);
      assert.deepEqual(pdfRotations(out), [0, 0, 90]);
    },
  },
  {
    tool: 'pdf:split', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: "await ready('.page'); (await ready('#go')).click();",
    says: /Saved 3 files/,
    check: (dir) => [1, 2, 3].forEach((k) => assert.deepEqual(pdfTexts(path.join(dir, `three part ${k}.pdf`)), [`Page ${k}`])),
  },
  {
    tool: 'pdf:extract', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: "const p = await ready('#pages'); p.value = '3, 1'; p.dispatchEvent(new Event('change')); (await ready('#go')).click();",
    says: /Saved as three pages\.pdf/,
    check: (dir) => assert.deepEqual(pdfTexts(path.join(dir, 'three pages.pdf')), ['Page 3', 'Page 1']),
  },
  {
    tool: 'pdf:remove', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: "await ready('.page'); $$('.page')[1].click(); (await ready('#go')).click();",
    says: /Saved as three edited\.pdf/,
    check: (dir) => assert.deepEqual(pdfTexts(path.join(dir, 'three edited.pdf')), ['Page 1', 'Page 3']),
  },
  {
    tool: 'pdf:redact', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: `${DRAG} drag(await ready('.stage canvas'), [[0.02, 0.02], [0.9, 0.3]]); (await ready('#go')).click();`,
    says: /Saved as three redacted\.pdf/,
    check: (dir) => {
      const out = path.join(dir, 'three redacted.pdf');
      // The marked page is a picture now: its text is gone from the file.
      assert.deepEqual(pdfTexts(out), ['', 'Page 2', 'Page 3']);
      assert.deepEqual(pdfImages(out).map(([page]) => page), [1]);
    },
  },
  {
    tool: 'pdf:sign', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: `${DRAG} drag(await ready('#controls canvas'), [[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]); (await ready('#go')).click();`,
    says: /Saved as three signed\.pdf/,
    check: (dir) => {
      const out = path.join(dir, 'three signed.pdf');
      assert.deepEqual(pdfTexts(out), THREE);
      // The drawn signature, on the last page.
      assert.deepEqual(pdfImages(out), [[3, 480, 150]]);
    },
  },
  {
    tool: 'pdf:watermark', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: "(await ready('input[type=text]')).value = 'SECRET'; (await ready('#go')).click();",
    says: /Saved as three watermarked\.pdf/,
    // The turned words come out a few letters a line.
    check: (dir) => assert.deepEqual(pdfTexts(path.join(dir, 'three watermarked.pdf')).map((t) => t.replace(/ /g, '')).map((t) => [t.includes('SECRET'), t.includes('Page')]), [[true, true], [true, true], [true, true]]),
  },
  {
    tool: 'pdf:protect', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: "await ready('input[type=password]'); for (const i of $$('input[type=password]')) i.value = 'pw'; (await ready('#go')).click();",
    says: /Saved as three protected\.pdf/,
    check: (dir) => {
      const out = path.join(dir, 'three protected.pdf');
      assert.equal(run('qpdf', ['--requires-password', out]).status, 0);
      assert.equal(run('qpdf', ['--check', '--password=pw', out]).status, 0);
      assert.deepEqual(pdfTexts(out, 'pw'), THREE);
    },
  },
  {
    tool: 'pdf:unlock',
    inputs: {
      'locked.pdf': async (dir) => {
        fs.writeFileSync(path.join(dir, 'open.pdf'), await pdfOf(3));
        assert.equal(run('qpdf', ['--encrypt', 'pw', 'pw', '256', '--', path.join(dir, 'open.pdf'), path.join(dir, 'locked.pdf')]).status, 0);
        fs.rmSync(path.join(dir, 'open.pdf'));
        return fs.readFileSync(path.join(dir, 'locked.pdf'));
      },
    },
    steps: "(await ready('input[type=password]')).value = 'pw'; (await ready('#go')).click();",
    says: /Saved as locked unlocked\.pdf/,
    check: (dir) => {
      const out = path.join(dir, 'locked unlocked.pdf');
      assert.equal(run('qpdf', ['--requires-password', out]).status, 2);
      assert.deepEqual(pdfTexts(out), THREE);
    },
  },
  {
    tool: 'edit', name: 'picture editor', inputs: { 'photo.png': (dir) => { assert.equal(run('convert', ['-size', '120x80', 'gradient:red-blue', path.join(dir, 'photo.png')]).status, 0); } },
    steps: "(await ready('[title^=\"Turn right\"]')).click(); (await ready('#go')).click();",
    says: /Saved as photo edited\.png/,
    check: (dir) => {
      const out = path.join(dir, 'photo edited.png');
      assert.equal(run('identify', ['-format', '%wx%h', out]).stdout, '80x120');
      // Turned clockwise: the red top is on the right now, the blue bottom on the left.
      const [left, right] = [pixel(out, 2, 60), pixel(out, 77, 60)];
      assert.ok(left[2] > left[0] + 150 && right[0] > right[2] + 150, `${left} ${right}`);
    },
  },
  {
    tool: 'edit', name: 'PDF editor', inputs: { 'three.pdf': () => pdfOf(3) },
    steps: "await ready('.page [title=\"Leave out\"]'); $$('.page')[1].querySelector('[title=\"Leave out\"]').click(); (await ready('#go')).click();",
    says: /Saved as three edited\.pdf/,
    check: (dir) => assert.deepEqual(pdfTexts(path.join(dir, 'three edited.pdf')), ['Page 1', 'Page 3']),
  },
  {
    tool: 'edit', name: 'text editor', inputs: { 'notes.txt': () => 'first draft\n' },
    steps: "(await ready('textarea')).value = 'Bring rope.\\nAnd a lamp.\\n'; (await ready('#go')).click();",
    says: /Saved as notes edited\.txt/,
    check: (dir) => assert.equal(made(dir, 'notes edited.txt').toString(), 'Bring rope.\nAnd a lamp.\n'),
  },
  {
    tool: 'edit', name: 'sheet editor',
    inputs: {
      'stock.xlsx': () => {
        const book = XLSX.utils.book_new();
        XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['name', 'qty'], ['Pens', 12]]), 'Stock');
        return XLSX.write(book, { type: 'buffer', bookType: 'xlsx' });
      },
    },
    steps: "const cell = await ready('table.grid tr:nth-child(2) td:nth-child(2)'); cell.textContent = '30'; cell.dispatchEvent(new Event('input')); (await ready('#go')).click();",
    says: /Saved as stock edited\.xlsx/,
    check: (dir) => assert.equal(office(path.join(dir, 'stock edited.xlsx'), 'csv').trim(), 'name,qty\nPens,30'),
  },
  {
    tool: 'edit', name: 'document editor',
    inputs: {
      'letter.docx': async () => {
        const { blocksToDocx, mdToBlocks } = await import('../lib/text.js');
        return blocksToDocx(mdToBlocks('# Dear Sam\n\nSee you.\n'), 'letter');
      },
    },
    steps: "(await ready('#doc h1')).textContent = 'Dear Alex'; (await ready('#go')).click();",
    says: /Saved as letter edited\.docx/,
    check: (dir) => {
      const html = office(path.join(dir, 'letter edited.docx'), 'html').replace(/\s+/g, ' ');
      assert.match(html, /<h1[^>]*>(<[^>]+>)*Dear Alex/);
      assert.match(html, /See you\./);
      assert.doesNotMatch(html, /Dear Sam/);
    },
  },
  {
    tool: 'media:trim', inputs: { 'a.webm': (dir) => clip(path.join(dir, 'a.webm'), 2, ['-c:v', 'libvpx', '-c:a', 'libopus']) },
    steps: "await ready('#controls input'); $$('#controls input')[1].value = '1'; (await ready('#go')).click();",
    says: /Saved as a trimmed\.webm/,
    check: (dir) => {
      const out = path.join(dir, 'a trimmed.webm');
      assert.ok(Math.abs(duration(out) - 1) < 0.3, String(duration(out)));
      assert.deepEqual(kinds(out), ['audio', 'video']);
    },
  },
  {
    tool: 'media:mute', inputs: { 'b.mp4': (dir) => clip(path.join(dir, 'b.mp4'), 2, H264) },
    steps: "(await ready('#go')).click();",
    says: /Saved as b muted\.mp4/,
    check: (dir) => {
      const out = path.join(dir, 'b muted.mp4');
      assert.deepEqual(kinds(out), ['video']);
      assert.ok(Math.abs(duration(out) - 2) < 0.3, String(duration(out)));
    },
  },
  {
    tool: 'edit', name: 'media editor', inputs: { 'b.mp4': (dir) => clip(path.join(dir, 'b.mp4'), 2, H264) },
    steps: "(await ready('select[title=Make]')).value = 'MP3'; (await until(() => idle() && $$('#controls button').find((b) => b.textContent === 'Make'), 'Make')).click();",
    says: /Saved as b\.mp3/,
    check: (dir) => {
      const out = path.join(dir, 'b.mp3');
      assert.deepEqual(probe(out).streams.map((s) => s.codec_name), ['mp3']);
      assert.ok(Math.abs(duration(out) - 2) < 0.3, String(duration(out)));
    },
  },
  {
    tool: 'edit:join', inputs: { 'b.mp4': (dir) => clip(path.join(dir, 'b.mp4'), 2, H264), 'c.mp4': (dir) => clip(path.join(dir, 'c.mp4'), 1, H264) },
    steps: "(await ready('#go')).click();",
    says: /Saved as b joined\.mp4/,
    check: (dir) => {
      const out = path.join(dir, 'b joined.mp4');
      assert.ok(Math.abs(duration(out) - 3) < 0.4, String(duration(out)));
      assert.deepEqual(kinds(out), ['audio', 'video']);
    },
  },
  {
    tool: 'edit:each', inputs: { 'b.mp4': (dir) => clip(path.join(dir, 'b.mp4'), 2, H264), 'c.mp4': (dir) => clip(path.join(dir, 'c.mp4'), 1, H264) },
    steps: "(await until(() => idle() && $$('#controls button').find((b) => b.textContent === 'Mute'), 'Mute')).click();",
    says: /Saved 2 files/,
    check: (dir) => {
      for (const [name, seconds] of [['b muted.mp4', 2], ['c muted.mp4', 1]]) {
        assert.deepEqual(kinds(path.join(dir, name)), ['video'], name);
        assert.ok(Math.abs(duration(path.join(dir, name)) - seconds) < 0.3, name);
      }
    },
  },
];

// Writes a row's inputs into `dir`; their paths in order.
async function inputsOf(row, dir) {
  const paths = [];
  for (const [name, make] of Object.entries(row.inputs)) {
    const bytes = await make(dir);
    if (bytes !== undefined) fs.writeFileSync(path.join(dir, name), bytes);
    paths.push(path.join(dir, name));
  }
  return paths;
}

test('every PDF tool and every editor saves what the page did', { skip }, async (t) => {
  for (const row of TOOLS) {
    await t.test(`${row.tool}${row.name ? ` (${row.name})` : ''}`, async (t) => {
      const dir = folder(t);
      const files = await inputsOf(row, dir);
      const before = fs.readdirSync(dir);
      assert.match(evalLine(drevel(['--window', row.tool, ...files], script(row.steps))), row.says);
      row.check(dir);
      // Nothing else appeared: the inputs as they were, and what the page saved.
      const saved = fs.readdirSync(dir).filter((n) => !before.includes(n));
      assert.ok(saved.length >= 1 && saved.every((n) => !n.startsWith('.')), saved.join());
      for (const f of files) assert.ok(fs.existsSync(f));
    });
  }
});

// Dark pixels on the whole screen, as ImageMagick sees it.
function ink() {
  const shot = spawnSync('import', ['-window', 'root', 'png:-']);
  assert.equal(shot.status, 0, String(shot.stderr));
  const r = spawnSync('convert', ['-', '-colorspace', 'gray', '-threshold', '30%', '-format', '%[fx:(1-mean)*w*h]', 'info:'], { input: shot.stdout, encoding: 'utf8' });
  return Number(r.stdout);
}

// Runs the window while the test takes its turns: when the page reads input n (its gate), the
// test does gates[n]() and writes "go" into that input.
function drevelWithGates(args, body, gates) {
  return new Promise((resolve, reject) => {
    const child = spawn(DREVEL, args, { env: drevelEnv(body) });
    let out = '', seen = '';
    const timer = setTimeout(() => child.kill('SIGTERM'), 120000);
    const hear = (chunk) => {
      out += chunk;
      for (const [n, turn] of Object.entries(gates)) {
        if (seen.includes(`[${n}]`) || !out.includes(`window: read ${n}\n`)) continue;
        seen += `[${n}]`;
        turn();
        fs.writeFileSync(args[Number(n) + 2], 'go');
      }
    };
    child.stdout.on('data', hear);
    child.stderr.on('data', hear);
    child.on('error', reject);
    child.on('close', (status) => { clearTimeout(timer); resolve({ status, out }); });
  });
}

// Thumbnails moved by the organize page and the PDF editor stay drawn: the screen after the move
// holds as much ink as before it.
test('thumbnails stay drawn after a page is moved', { skip }, async (t) => {
  for (const [tool, saved] of [['pdf:organize', 'three organized.pdf'], ['edit', 'three edited.pdf']]) {
    await t.test(tool, async (t) => {
      const dir = folder(t);
      fs.writeFileSync(path.join(dir, 'three.pdf'), await pdfOf(3));
      for (const gate of ['gate1', 'gate2']) fs.writeFileSync(path.join(dir, gate), '');
      const shots = {};
      const steps = `await until(() => $$('.page canvas').length === 3, 'the thumbnails'); await frames(); await gate(1);
        $$('.page')[0].querySelector('[title="Later"]').click(); document.activeElement?.blur(); await frames(); await gate(2);
        (await ready('#go')).click();`;
      const r = await drevelWithGates(['--window', tool, path.join(dir, 'three.pdf'), path.join(dir, 'gate1'), path.join(dir, 'gate2')],
        script(steps), { 1: () => { shots.before = ink(); }, 2: () => { shots.after = ink(); } });
      assert.equal(r.status, 0, r.out);
      assert.match(evalLine(r.out), new RegExp(`Saved as ${saved}`));
      assert.deepEqual(pdfTexts(path.join(dir, saved)), ['Page 2', 'Page 1', 'Page 3']);
      // Three thumbnails hold some 15,000 dark pixels between them.
      assert.ok(shots.before > 0 && shots.after > shots.before - 3000, JSON.stringify(shots));
    });
  }
});

// The bridge saves bytes and Blobs; a promise, an object, a text or nothing is no file: the page
// shows why and nothing is written.
test('the page bridge saves only bytes or a Blob', { skip }, async (t) => {
  const dir = folder(t);
  fs.writeFileSync(path.join(dir, 'three.pdf'), await pdfOf(3));
  const body = `
    try {
      const until = async (f) => { for (let i = 0; i < 900 && !f(); i++) await new Promise((r) => setTimeout(r, 100)); };
      await until(() => !document.body.classList.contains('busy') && !document.querySelector('#go').disabled);
      const { inputs, save } = await import('./lib/bridge.js');
      const { job } = await import('./app/ui.js');
      const seen = {};
      const wrong = { promise: Promise.resolve(new Uint8Array([1])), object: { length: 1, 0: 1 }, text: '%PDF-1.4', nothing: undefined };
      for (const [what, made] of Object.entries(wrong)) {
        await job('Saving…', () => save(inputs[0], what + '.pdf', made));
        seen[what] = document.querySelector('#status').className + ': ' + document.querySelector('#status').textContent;
      }
      seen.blob = await save(inputs[0], 'blob.bin', new Blob([new Uint8Array([7, 8, 9])]));
      seen.view = await save(inputs[0], 'view.bin', new Uint8Array([0, 1, 2, 3, 4]).subarray(1, 4));
      return JSON.stringify(seen);
    } finally {
      setTimeout(() => fetch('/close', { method: 'POST' }), 300);
    }`;
  const line = evalLine(drevel(['--window', 'pdf:organize', path.join(dir, 'three.pdf')], body));
  const seen = JSON.parse(line.replace(/^eval: success\((.*)\)$/, '$1'));
  for (const what of ['promise', 'object', 'text', 'nothing'])
    assert.equal(seen[what], `status bad: ${what}.pdf couldn't be saved: the page made no file.`);
  assert.deepEqual([seen.blob, seen.view], ['blob.bin', 'view.bin']);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['blob.bin', 'three.pdf', 'view.bin']);
  assert.deepEqual([...made(dir, 'blob.bin')], [7, 8, 9]);
  assert.deepEqual([...made(dir, 'view.bin')], [1, 2, 3]);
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
