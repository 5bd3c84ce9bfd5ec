import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { convertFile } from '../lib/convert.js';
import { parseTime } from '../lib/media.js';
import { loadMedia, tempDir, tool } from './helpers.js';

// Small inputs made by the system's FFmpeg; the conversions run through the WebAssembly build.
function make(t, name, args) {
  const file = path.join(tempDir(t), name);
  const r = spawnSync('ffmpeg', ['-v', 'error', ...args, file]);
  assert.equal(r.status, 0, String(r.stderr));
  return { name, bytes: new Uint8Array(fs.readFileSync(file)) };
}
const clip = (t, name = 'clip.webm', secs = 2, size = '64x48') => make(t, name, ['-f', 'lavfi', '-i', `testsrc=size=${size}:rate=10`, '-f', 'lavfi', '-i', 'sine=f=440',
  '-t', String(secs), '-c:v', 'libvpx', '-c:a', 'libopus']);
const probe = (t, bytes, name) => JSON.parse(tool(t, 'ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,codec_type,width,height:format=duration', '-of', 'json', '{}'], bytes, name).stdout);

let media;
test.before(async () => { media = await loadMedia(); });

test('a webm becomes an MP4 with H.264 and AAC, and an MP3, M4A and WAV of its sound', async (t) => {
  const env = { media: async () => media };
  const input = clip(t, 'clip.webm', 2, '65x49');
  const [mp4] = await convertFile(input, 'mp4', env);
  assert.equal(mp4.name, 'clip.mp4');
  const info = probe(t, mp4.bytes, 'clip.mp4');
  assert.deepEqual(info.streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
  assert.deepEqual([info.streams.find((s) => s.width).width, info.streams.find((s) => s.width).height], [64, 48], 'odd sizes made even');
  assert.ok(Math.abs(Number(info.format.duration) - 2) < 0.2);
  for (const [to, codec] of [['mp3', 'mp3'], ['m4a', 'aac'], ['wav', 'pcm_s16le']]) {
    const [out] = await convertFile(input, to, env);
    assert.deepEqual(probe(t, out.bytes, out.name).streams.map((s) => s.codec_name), [codec], to);
  }
});

test('trim keeps the chosen stretch, mute drops the sound, join plays both one after the other', async (t) => {
  const a = clip(t, 'a.webm', 3);
  const cut = await media.trim(a, 0.5, 1.5);
  assert.equal(cut.name, 'a trimmed.webm');
  assert.ok(Math.abs(Number(probe(t, cut.bytes, cut.name).format.duration) - 1) < 0.25);
  const quiet = await media.mute(a);
  assert.deepEqual(probe(t, quiet.bytes, quiet.name).streams.map((s) => s.codec_type), ['video']);
  const b = make(t, 'b.mkv', ['-f', 'lavfi', '-i', 'testsrc=size=32x32:rate=10', '-t', '1', '-c:v', 'mpeg4']);
  const joined = await media.join([a, b]);
  assert.equal(joined.name, 'a joined.mp4');
  const info = probe(t, joined.bytes, joined.name);
  assert.ok(Math.abs(Number(info.format.duration) - 4) < 0.3, info.format.duration);
  assert.equal(info.streams.find((s) => s.codec_type === 'video').width, 64);
});

test('media that cannot be made gives a sentence', async (t) => {
  const env = { media: async () => media };
  const song = make(t, 'song.ogg', ['-f', 'lavfi', '-i', 'sine=f=300', '-t', '1', '-c:a', 'libvorbis']);
  await assert.rejects(convertFile(song, 'mp4', env), { message: 'song.ogg has no picture to make an MP4 from.' });
  await assert.rejects(convertFile({ name: 'x.webm', bytes: new Uint8Array(64) }, 'mp3', env), { message: "x.webm can't be read as audio or video." });
  await assert.rejects(media.trim(song, 2, 1), { message: 'The end must come after the start.' });
  assert.equal(parseTime('1:15.5'), 75.5);
  assert.throws(() => parseTime('1m'), { message: '"1m" is no time; write it as 1:15 or 75.' });
});
