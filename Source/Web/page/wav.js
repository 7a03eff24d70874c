// 32-bit float WAV (format tag 3, with the fact chunk a non-PCM WAV carries): the limiter's float output as is.
export function encodeFloatWav(channels, sampleRate) {
  const frames = channels[0].length;
  const count = channels.length;
  const dataBytes = frames * count * 4;
  const buffer = new ArrayBuffer(58 + dataBytes);
  const view = new DataView(buffer);
  const tag = (at, text) => { for (let i = 0; i < 4; ++i) view.setUint8(at + i, text.charCodeAt(i)); };
  tag(0, "RIFF");
  view.setUint32(4, 50 + dataBytes, true);
  tag(8, "WAVE");
  tag(12, "fmt ");
  view.setUint32(16, 18, true);
  view.setUint16(20, 3, true);
  view.setUint16(22, count, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * count * 4, true);
  view.setUint16(32, count * 4, true);
  view.setUint16(34, 32, true);
  view.setUint16(36, 0, true);
  tag(38, "fact");
  view.setUint32(42, 4, true);
  view.setUint32(46, frames, true);
  tag(50, "data");
  view.setUint32(54, dataBytes, true);
  for (let i = 0, at = 58; i < frames; ++i)
    for (let c = 0; c < count; ++c, at += 4) view.setFloat32(at, channels[c][i], true);
  return buffer;
}

// The sample rate a WAV, FLAC, MP3 or Ogg (Vorbis, Opus) file states, so it can be decoded without resampling;
// 0 if unknown.
export function statedSampleRate(bytes) {
  const text = (at, n = 4) => String.fromCharCode(...bytes.subarray(at, at + n));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length >= 12 && (text(0) === "RIFF" || text(0) === "RF64") && text(8) === "WAVE") {
    for (let at = 12; at + 16 <= bytes.length;) {
      const size = view.getUint32(at + 4, true);
      if (text(at) === "fmt ") return view.getUint32(at + 12, true);
      at += 8 + size + (size & 1);
    }
    return 0;
  }
  if (bytes.length >= 21 && text(0) === "fLaC") return (bytes[18] << 12) | (bytes[19] << 4) | (bytes[20] >> 4);
  if (bytes.length >= 28 && text(0) === "OggS") {
    const packet = 27 + bytes[26];
    if (bytes.length >= packet + 16 && text(packet, 7) === "\x01vorbis") return view.getUint32(packet + 12, true);
    if (text(packet, 8) === "OpusHead") return 48000; // Opus decodes at 48 kHz whatever rate it was made from
    return 0;
  }
  return mp3SampleRate(bytes);
}

// MPEG audio: the first frame header after an ID3v2 tag. MPEG-1, 2 and 2.5 halve the rates in turn.
function mp3SampleRate(bytes) {
  let at = 0;
  if (bytes.length >= 10 && bytes[0] === 0x49 && bytes[1] === 0x44 && bytes[2] === 0x33) {
    const size = ((bytes[6] & 0x7f) << 21) | ((bytes[7] & 0x7f) << 14) | ((bytes[8] & 0x7f) << 7) | (bytes[9] & 0x7f);
    at = 10 + size + (bytes[5] & 0x10 ? 10 : 0);
  }
  for (const end = Math.min(bytes.length - 3, at + 65536); at < end; ++at) {
    if (bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) continue;
    const version = (bytes[at + 1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const layer = (bytes[at + 1] >> 1) & 3;
    const bitrate = bytes[at + 2] >> 4;
    const rate = (bytes[at + 2] >> 2) & 3;
    if (version === 1 || layer === 0 || bitrate === 15 || rate === 3) continue;
    return [44100, 48000, 32000][rate] >> (version === 3 ? 0 : version === 2 ? 1 : 2);
  }
  return 0;
}
