// Picture edits that work on raw RGBA pixels, shared by the image editor and its tests.
import { extOf } from './names.js';

// brightness, contrast, saturation from -100 to 100; 0 leaves the pixels alone.
export function adjust(data, { brightness = 0, contrast = 0, saturation = 0 } = {}) {
  if (!brightness && !contrast && !saturation) return data;
  const b = brightness * 2.55;
  const c = Math.max(-99.9, contrast) * 2.55;
  const k = (259 * (c + 255)) / (255 * (259 - c));
  const s = 1 + saturation / 100;
  for (let i = 0; i < data.length; i += 4) {
    let r = data[i], g = data[i + 1], bl = data[i + 2];
    const y = 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    r = y + (r - y) * s; g = y + (g - y) * s; bl = y + (bl - y) * s;
    data[i] = clamp(k * (r - 128) + 128 + b);
    data[i + 1] = clamp(k * (g - 128) + 128 + b);
    data[i + 2] = clamp(k * (bl - 128) + 128 + b);
  }
  return data;
}

const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : Math.round(v));

// A selection in fractions of the picture, as whole pixels inside it; null when too small.
export function cropBox(sel, width, height) {
  const x0 = Math.max(0, Math.min(width, Math.round(Math.min(sel.x, sel.x + sel.w) * width)));
  const y0 = Math.max(0, Math.min(height, Math.round(Math.min(sel.y, sel.y + sel.h) * height)));
  const x1 = Math.max(0, Math.min(width, Math.round(Math.max(sel.x, sel.x + sel.w) * width)));
  const y1 = Math.max(0, Math.min(height, Math.round(Math.max(sel.y, sel.y + sel.h) * height)));
  return x1 - x0 >= 2 && y1 - y0 >= 2 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

// The picture is saved in its own format where the page can write it, else as PNG.
export function outputType(name) {
  const ext = extOf(name);
  if (ext === 'jpg' || ext === 'jpeg') return { mime: 'image/jpeg', ext };
  if (ext === 'webp') return { mime: 'image/webp', ext };
  return { mime: 'image/png', ext: 'png' };
}
