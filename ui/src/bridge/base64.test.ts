import { describe, expect, it } from 'vitest';
import { base64ByteLength, base64ToBytes, bytesToBase64, textToBase64 } from './base64';

function pattern(length: number): Uint8Array {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 131 + 7) & 0xff;
  return bytes;
}

// The reference: the whole byte text encoded in one step.
const oneStep = (bytes: Uint8Array) => btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(''));

describe('bytesToBase64', () => {
  it.each([0, 1, 2, 3, 32767, 32768, 32769, 65536, 100_003])('%i bytes encode as in one step', (length) => {
    const bytes = pattern(length);
    expect(bytesToBase64(bytes)).toBe(oneStep(bytes));
  });

  it('covers every byte value', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(bytesToBase64(all)).toBe(oneStep(all));
  });
});

describe('textToBase64', () => {
  it.each([
    ['', ''],
    ['é', 'w6k='],
    ['\r', 'DQ=='],
    ['ls -la\n', 'bHMgLWxhCg=='],
    ['日本', '5pel5pys'],
    ['😀', '8J+YgA=='],
  ])('%j -> %s', (text, base64) => {
    expect(textToBase64(text)).toBe(base64);
  });
});

describe('base64ToBytes', () => {
  it.each([
    ['w6k=', [0xc3, 0xa9]],
    ['w6k', [0xc3, 0xa9]],
    ['DQ==', [0x0d]],
    ['bHMg\nLWxh Cg==', [...new TextEncoder().encode('ls -la\n')]],
    ['', []],
  ])('%j', (text, bytes) => {
    expect([...base64ToBytes(text)]).toEqual(bytes);
  });

  it('round-trips large arrays', () => {
    const bytes = pattern(70_000);
    expect(oneStep(base64ToBytes(bytesToBase64(bytes)))).toBe(oneStep(bytes));
  });

  it('throws on text that is not Base64', () => {
    expect(() => base64ToBytes('@@@')).toThrow();
  });
});

describe('base64ByteLength', () => {
  it.each([0, 1, 2, 3, 4, 5, 8192])('counts %i bytes, padded or not, as decoding them does', (length) => {
    const padded = bytesToBase64(pattern(length));
    for (const text of [padded, padded.replace(/=+$/, '')]) expect(base64ByteLength(text)).toBe(base64ToBytes(text).length);
    expect(base64ByteLength(padded)).toBe(length);
  });
});
