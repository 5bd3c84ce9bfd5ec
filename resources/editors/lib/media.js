// Audio and video through FFmpeg built for WebAssembly, run in the page from the local bundle.
import { extOf, splitName, UserError } from './names.js';

export const VIDEO = ['mp4', 'mov', 'm4v', '3gp', 'webm', 'mkv', 'avi', 'wmv', 'flv'];
export const AUDIO = ['mp3', 'm4a', 'wav', 'aif', 'aiff', 'flac', 'caf', 'aac', 'ogg', 'opus', 'wma'];
export const MEDIA_OUT = ['mp4', 'mp3', 'm4a', 'wav'];
// Containers the build writes with its default codecs; edits of other files become MP4 or M4A.
const WRITABLE = new Set(['mp4', 'mov', 'm4v', 'mkv', 'webm', 'mp3', 'm4a', 'wav', 'ogg', 'opus', 'flac', 'aif', 'aiff']);

const H264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '23', '-pix_fmt', 'yuv420p', '-vf', 'scale=trunc(iw/2)*2:trunc(ih/2)*2'];
const ENCODE = {
  mp4: [...H264, '-c:a', 'aac', '-b:a', '160k', '-movflags', '+faststart'],
  mov: [...H264, '-c:a', 'aac', '-b:a', '160k'],
  m4v: [...H264, '-c:a', 'aac', '-b:a', '160k'],
  // VP9 runs out of memory in the WebAssembly build; VP8 does not.
  webm: ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '1500k', '-c:a', 'libopus'],
  mkv: [...H264, '-c:a', 'aac', '-b:a', '160k'],
  mp3: ['-vn', '-c:a', 'libmp3lame', '-q:a', '2'],
  m4a: ['-vn', '-c:a', 'aac', '-b:a', '192k'],
  wav: ['-vn', '-c:a', 'pcm_s16le'],
};

export const isVideo = (name) => VIDEO.includes(extOf(name));

export function editExt(name) {
  const ext = extOf(name);
  if (WRITABLE.has(ext)) return ext;
  return isVideo(name) ? 'mp4' : 'm4a';
}

// Seconds from "75", "1:15", "0:01:15.5".
export function parseTime(text) {
  const s = String(text).trim();
  if (!/^\d+(:\d{1,2}){0,2}(\.\d+)?$/.test(s)) throw new UserError(`"${s}" is no time; write it as 1:15 or 75.`);
  return s.split(':').reduce((acc, p) => acc * 60 + Number(p), 0);
}

export const formatTime = (t) => {
  const m = Math.floor(t / 60), s = t - m * 60;
  return `${m}:${s < 10 ? '0' : ''}${s.toFixed(2).replace(/\.?0+$/, '')}`;
};

// Each run gets a fresh instance of the compiled module: an FFmpeg instance that ran once
// (a failed run above all) is not safe to run again.
export class Media {
  constructor(createCore, module) {
    Object.assign(this, { createCore, module, log: [], progress: () => {} });
  }

  static async load(createCore, wasmBinary) {
    return new Media(createCore, await WebAssembly.compile(wasmBinary));
  }

  onProgress(fn) { this.progress = fn; }

  // files: { name, bytes } in order, seen by FFmpeg as in1.ext, in2.ext, ...
  async exec(files, build, outExt) {
    const core = await this.createCore({
      instantiateWasm: (imports, done) => { WebAssembly.instantiate(this.module, imports).then((i) => done(i)); return {}; },
    });
    this.log = [];
    core.setLogger(({ message }) => { this.log.push(message); if (this.log.length > 400) this.log.shift(); });
    core.setProgress(({ progress }) => this.progress(Math.max(0, Math.min(1, progress))));
    const paths = files.map((f, i) => `in${i + 1}.${extOf(f.name) || 'bin'}`);
    files.forEach((f, i) => core.FS.writeFile(paths[i], f.bytes));
    const out = outExt ? `out.${outExt}` : null;
    const ret = core.exec('-hide_banner', '-nostats', ...build(paths), ...(out ? [out] : []));
    let bytes = null;
    if (out) { try { bytes = core.FS.readFile(out); } catch { /* nothing written */ } }
    return { ret, bytes, log: this.log.join('\n') };
  }

  // What the file holds, from FFmpeg's own description of it.
  async probe(file) {
    const { log: text } = await this.exec([file], ([p]) => ['-i', p], null);
    const d = text.match(/Duration: (\d+):(\d+):(\d+(?:\.\d+)?)/);
    const v = text.match(/Stream #\d+:\d+.*?: Video: .*?(\d{2,5})x(\d{2,5})/);
    return {
      duration: d ? Number(d[1]) * 3600 + Number(d[2]) * 60 + Number(d[3]) : 0,
      video: !!v, width: v ? Number(v[1]) : 0, height: v ? Number(v[2]) : 0,
      audio: /Stream #\d+:\d+.*?: Audio:/.test(text),
      readable: /Input #0/.test(text),
    };
  }

  async run(files, build, outExt, what) {
    const { ret, bytes, log } = await this.exec(files, build, outExt);
    if (ret !== 0 || !bytes || !bytes.length) {
      const why = log.split('\n').filter((l) => /error|invalid|not|unknown|fail/i.test(l)).pop();
      throw new UserError(`${what} couldn't be made${why ? ` (${why.trim()})` : ''}.`);
    }
    return bytes;
  }

  async convert(file, to) {
    if (!ENCODE[to] || !MEDIA_OUT.includes(to)) throw new UserError(`Media can't become ${to.toUpperCase()} here.`);
    const info = await this.probe(file);
    if (!info.readable) throw new UserError(`${file.name} can't be read as audio or video.`);
    if (to === 'mp4' && !info.video) throw new UserError(`${file.name} has no picture to make an MP4 from.`);
    if (to !== 'mp4' && !info.audio) throw new UserError(`${file.name} has no sound to take out.`);
    const map = to === 'mp4' ? ['-map', '0:v:0', '-map', '0:a:0?'] : ['-map', '0:a:0'];
    return { name: `${splitName(file.name).stem}.${to}`, bytes: await this.run([file], ([p]) => ['-i', p, ...map, ...ENCODE[to]], to, `${splitName(file.name).stem}.${to}`) };
  }

  async trim(file, start, end) {
    if (!(end > start)) throw new UserError('The end must come after the start.');
    const ext = editExt(file.name);
    const name = `${splitName(file.name).stem} trimmed.${ext}`;
    return { name, bytes: await this.run([file], ([p]) => ['-ss', String(start), '-i', p, '-t', String(end - start), ...(ENCODE[ext] || [])], ext, name) };
  }

  async mute(file) {
    const ext = editExt(file.name);
    const name = `${splitName(file.name).stem} muted.${ext}`;
    if (isVideo(file.name)) {
      const copy = ext === extOf(file.name);
      return { name, bytes: await this.run([file], ([p]) => ['-i', p, '-map', '0:v', ...(copy ? ['-c:v', 'copy'] : H264), '-an'], ext, name) };
    }
    return { name, bytes: await this.run([file], ([p]) => ['-i', p, '-af', 'volume=0', ...(ENCODE[ext] || [])], ext, name) };
  }

  // One file after the other; pictures are fitted into the first video's frame.
  async join(files) {
    if (files.length < 2) throw new UserError('Choose two files or more to join.');
    const infos = [];
    for (const f of files) infos.push(await this.probe(f));
    infos.forEach((inf, i) => { if (!inf.readable) throw new UserError(`${files[i].name} can't be read as audio or video.`); });
    const video = infos.every((i) => i.video);
    const first = infos[0];
    const W = video ? first.width + (first.width % 2) : 0, H = video ? first.height + (first.height % 2) : 0;
    const ext = video ? 'mp4' : editExt(files[0].name) === 'wav' ? 'wav' : 'm4a';
    const name = `${splitName(files[0].name).stem} joined.${ext}`;
    const bytes = await this.run(files, (paths) => {
      const inputs = paths.flatMap((p) => ['-i', p]);
      const parts = infos.map((inf, i) => {
        let s = '';
        if (video) s += `[${i}:v:0]scale=${W}:${H}:force_original_aspect_ratio=decrease,pad=${W}:${H}:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,format=yuv420p[v${i}];`;
        if (inf.audio) s += `[${i}:a:0]aresample=44100,aformat=channel_layouts=stereo[a${i}];`;
        else { s += `anullsrc=r=44100:cl=stereo,atrim=0:${inf.duration || 1}[a${i}];`; }
        return s;
      }).join('');
      const chain = infos.map((_, i) => (video ? `[v${i}]` : '') + `[a${i}]`).join('');
      const graph = `${parts}${chain}concat=n=${files.length}:v=${video ? 1 : 0}:a=1${video ? '[v]' : ''}[a]`;
      return [...inputs, '-filter_complex', graph, ...(video ? ['-map', '[v]'] : []), '-map', '[a]', ...(ENCODE[ext] || []).filter((a, i, all) => a !== '-vf' && all[i - 1] !== '-vf')];
    }, ext, name);
    return { name, bytes };
  }
}
