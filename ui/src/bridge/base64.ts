// Terminal bytes across the command interface: standard Base64 (RFC 4648)
// with "=" padding; typed text is UTF-8 first.

// String.fromCharCode takes one argument per byte: slices keep each call
// within the engine's limit on the number of arguments.
const SLICE = 32768;

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let offset = 0; offset < bytes.length; offset += SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(offset, offset + SLICE) as unknown as number[]);
  }
  return btoa(binary);
}

const encoder = new TextEncoder();

export function textToBase64(text: string): string {
  return bytesToBase64(encoder.encode(text));
}

type FromBase64 = (text: string) => Uint8Array;
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64?.bind(Uint8Array);

// Accepts text without "=" padding and ignores ASCII white space; throws on
// text that is not Base64.
export function base64ToBytes(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The number of bytes `text` decodes to, without decoding it: the host's
// Base64 has no white space, and "=" padding only at its end.
export function base64ByteLength(text: string): number {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 61 /* = */) end--;
  return Math.floor((end * 3) / 4);
}
