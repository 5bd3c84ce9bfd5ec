// The picture editor: turn, flip, crop, resize and adjust, saved as "<name> edited" beside it.
import { inputs, readInput, save } from '../lib/bridge.js';
import { adjust, cropBox, outputType } from '../lib/image.js';
import { outName, UserError } from '../lib/names.js';
import { $, capture, el, job, room, saved, say, setup } from './ui.js';

setup('Edit picture');
const controls = $('#controls');
const stage = $('#stage');
let file = inputs[0];
let base = null; // the picture with turns, flips, crops and sizes applied
const undo = [];
const tune = { brightness: 0, contrast: 0, saturation: 0 };
let cropping = null;

const canvasOf = (w, h) => Object.assign(document.createElement('canvas'), { width: w, height: h });

async function open(f) {
  file = f;
  const bytes = await readInput(f);
  let bmp;
  try { bmp = await createImageBitmap(new Blob([bytes])); } catch { throw new UserError(`${f.name} can't be shown here, so it can't be edited here.`); }
  base = canvasOf(bmp.width, bmp.height);
  base.getContext('2d').drawImage(bmp, 0, 0);
  undo.length = 0;
  draw();
}

function rendered() {
  const c = canvasOf(base.width, base.height);
  const ctx = c.getContext('2d');
  ctx.drawImage(base, 0, 0);
  if (tune.brightness || tune.contrast || tune.saturation) {
    const img = ctx.getImageData(0, 0, c.width, c.height);
    adjust(img.data, tune);
    ctx.putImageData(img, 0, 0);
  }
  return c;
}

// The picture as large as the room below the controls allows, never past it, whichever way it
// stands (a portrait one is limited by the height, a wide one by the width); never enlarged.
function fit() {
  const view = $('#picture');
  if (!view) return;
  const box = room(stage);
  const k = Math.min(1, box.width / view.width, box.height / view.height);
  view.style.width = `${Math.max(1, Math.floor(view.width * k))}px`;
  view.style.height = `${Math.max(1, Math.floor(view.height * k))}px`;
}
const refit = new ResizeObserver(fit);
refit.observe(stage.parentElement);
refit.observe(controls);

function draw() {
  const view = rendered();
  view.id = 'picture';
  stage.replaceChildren(view);
  fit();
  size.value = base.width;
  $('#dims').textContent = `${base.width} × ${base.height}`;
  if (cropping) startCrop();
}

function change(fn) {
  undo.push(base);
  if (undo.length > 20) undo.shift();
  base = fn(base);
  draw();
}

const turn = (deg) => change((src) => {
  const c = canvasOf(src.height, src.width);
  const ctx = c.getContext('2d');
  ctx.translate(c.width / 2, c.height / 2);
  ctx.rotate((deg * Math.PI) / 180);
  ctx.drawImage(src, -src.width / 2, -src.height / 2);
  return c;
});

const flip = (h) => change((src) => {
  const c = canvasOf(src.width, src.height);
  const ctx = c.getContext('2d');
  ctx.translate(h ? c.width : 0, h ? 0 : c.height);
  ctx.scale(h ? -1 : 1, h ? 1 : -1);
  ctx.drawImage(src, 0, 0);
  return c;
});

function resize() {
  const w = Math.round(Number(size.value));
  if (!(w >= 1 && w <= 20000)) { say('Give a width from 1 to 20000 pixels.', 'bad'); return; }
  change((src) => {
    const c = canvasOf(w, Math.max(1, Math.round((src.height * w) / src.width)));
    const ctx = c.getContext('2d');
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(src, 0, 0, c.width, c.height);
    return c;
  });
}

function startCrop() {
  cropping = { x: 0.1, y: 0.1, w: 0.8, h: 0.8 };
  const view = $('#picture');
  const box = el('div', { className: 'box', style: 'background:rgba(47,127,216,.12);outline:2px solid #2f7fd8' });
  const place = () => Object.assign(box.style, { left: `${Math.min(cropping.x, cropping.x + cropping.w) * 100}%`, top: `${Math.min(cropping.y, cropping.y + cropping.h) * 100}%`, width: `${Math.abs(cropping.w) * 100}%`, height: `${Math.abs(cropping.h) * 100}%` });
  place();
  stage.append(box);
  let from = null;
  const rel = (e) => { const r = view.getBoundingClientRect(); return [(e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height]; };
  view.onpointerdown = (e) => { from = rel(e); capture(view, e); };
  view.onpointermove = (e) => { if (!from) return; const [x, y] = rel(e); cropping = { x: from[0], y: from[1], w: x - from[0], h: y - from[1] }; place(); };
  view.onpointerup = () => { from = null; };
  cropBtn.classList.add('on');
  applyCrop.hidden = false;
  say('Drag over the part to keep, then press Crop to it (or Enter).');
}

function finishCrop() {
  const b = cropping && cropBox(cropping, base.width, base.height);
  cropping = null;
  cropBtn.classList.remove('on');
  applyCrop.hidden = true;
  say('');
  if (!b) { draw(); return; }
  change((src) => { const c = canvasOf(b.w, b.h); c.getContext('2d').drawImage(src, b.x, b.y, b.w, b.h, 0, 0, b.w, b.h); return c; });
}

const button = (text, title, fn) => el('button', { textContent: text, title, onclick: fn });
const size = el('input', { type: 'number', min: 1, style: 'width:6em', title: 'Width in pixels' });
size.onkeydown = (e) => { if (e.key === 'Enter') resize(); };
const cropBtn = button('Crop', 'Choose a part to keep (C)', () => (cropping ? finishCrop() : startCrop()));
const applyCrop = button('Crop to it', 'Keep the chosen part', finishCrop);
applyCrop.hidden = true;
const slider = (key, label) => {
  const s = el('input', { type: 'range', min: -100, max: 100, value: 0, title: label });
  s.oninput = () => { tune[key] = Number(s.value); draw(); };
  s.ondblclick = () => { s.value = 0; s.oninput(); };
  return el('label', { className: 'row' }, label, s);
};
controls.append(
  button('⟲', 'Turn left ([)', () => turn(-90)), button('⟳', 'Turn right (])', () => turn(90)),
  button('⇋', 'Flip across', () => flip(true)), button('⇅', 'Flip upside down', () => flip(false)),
  cropBtn, applyCrop, el('label', { className: 'row' }, 'Width ', size), button('Resize', 'Scale to this width', resize),
  button('Undo', 'Undo (Ctrl+Z)', () => { if (undo.length) { base = undo.pop(); draw(); } }),
  el('span', { id: 'dims', className: 'hint' }),
  slider('brightness', 'Light '), slider('contrast', 'Contrast '), slider('saturation', 'Colour '),
);
if (inputs.length > 1) {
  const pickFile = el('select', { title: 'Picture' }, ...inputs.map((f, i) => el('option', { value: i, textContent: f.name })));
  pickFile.onchange = () => job('Opening…', () => open(inputs[Number(pickFile.value)]));
  controls.prepend(pickFile);
}

addEventListener('keydown', (e) => {
  if (e.target.tagName === 'INPUT' && e.target.type !== 'range') return;
  if (e.key === '[') turn(-90);
  else if (e.key === ']') turn(90);
  else if (e.key === 'c') cropping ? finishCrop() : startCrop();
  else if (e.key === 'Enter' && cropping) finishCrop();
  else if (e.key === 'z' && (e.ctrlKey || e.metaKey) && undo.length) { base = undo.pop(); draw(); }
});

$('#go').onclick = () => job('Saving…', async () => {
  if (!base) throw new UserError('There is no picture to save.');
  const { mime, ext } = outputType(file.name);
  const blob = await new Promise((r) => rendered().toBlob(r, mime, 0.92));
  // A page that cannot write the format gives PNG instead.
  const real = blob.type === mime ? ext : 'png';
  saved([await save(file, outName(file.name, real, ' edited'), new Uint8Array(await blob.arrayBuffer()))]);
});

if (file) job('Opening…', () => open(file)).then(() => { if (!cropping) say(''); });
