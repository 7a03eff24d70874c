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

// The sample rate a WAV or FLAC file states, so it can be decoded without resampling; 0 if unknown.
export function statedSampleRate(bytes) {
  const text = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length >= 12 && (text(0) === "RIFF" || text(0) === "RF64") && text(8) === "WAVE") {
    for (let at = 12; at + 16 <= bytes.length;) {
      const size = view.getUint32(at + 4, true);
      if (text(at) === "fmt ") return view.getUint32(at + 12, true);
      at += 8 + size + (size & 1);
    }
  }
  if (bytes.length >= 21 && text(0) === "fLaC") return (bytes[18] << 12) | (bytes[19] << 4) | (bytes[20] >> 4);
  return 0;
}
