import test from 'node:test';
import assert from 'node:assert/strict';
import { adjust, cropBox, outputType } from '../lib/image.js';

test('adjustments move pixels the right way and leave alpha alone', () => {
  const px = () => new Uint8ClampedArray([200, 100, 50, 77]);
  assert.deepEqual([...adjust(px(), {})], [200, 100, 50, 77]);
  assert.deepEqual([...adjust(px(), { brightness: 20 })], [251, 151, 101, 77]);
  const grey = adjust(px(), { saturation: -100 });
  assert.ok(grey[0] === grey[1] && grey[1] === grey[2] && grey[3] === 77);
  const flat = adjust(px(), { contrast: -100 });
  assert.ok(flat.slice(0, 3).every((v) => Math.abs(v - 128) <= 1));
});

test('a crop selection becomes a pixel box inside the picture, whichever way it was dragged', () => {
  assert.deepEqual(cropBox({ x: 0.75, y: 0.5, w: -0.5, h: 0.6 }, 200, 100), { x: 50, y: 50, w: 100, h: 50 });
  assert.equal(cropBox({ x: 0.5, y: 0.5, w: 0.001, h: 0.3 }, 200, 100), null);
  assert.deepEqual(outputType('a.JPEG'), { mime: 'image/jpeg', ext: 'jpeg' });
  assert.deepEqual(outputType('a.heic'), { mime: 'image/png', ext: 'png' });
});
