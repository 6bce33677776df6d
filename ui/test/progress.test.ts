import { describe, expect, it } from 'vitest';
import { formatSize, progressView } from '../src/progress';

describe('formatSize', () => {
  it.each([
    [0, '0 MB'],
    [-5, '0 MB'],
    [1, '0.0 MB'],
    [52_428, '0.0 MB'], // just under 0.05 MB
    [52_429, '0.1 MB'], // just over
    [1_048_576, '1.0 MB'],
    [1_310_720, '1.3 MB'], // exactly 1.25: halves go up
    [1_415_577, '1.3 MB'], // just under 1.35
    [1_153_433, '1.1 MB'],
    [47_815_065, '45.6 MB'],
    [2 ** 40, '1048576.0 MB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('progressView', () => {
  it.each([
    [0, 0, null, 'Please wait...'],
    [123, 0, null, 'Please wait...'],
    [0, 47_815_065, 0, '0 MB / 45.6 MB (0%)'],
    [12_897_485, 47_815_065, 27, '12.3 MB / 45.6 MB (27%)'],
    [1, 200, 1, '0.0 MB / 0.0 MB (1%)'], // 0.5% rounds up
    [199, 200, 100, '0.0 MB / 0.0 MB (100%)'], // 99.5% rounds up
    [3_000_000, 1_048_576, 100, '2.9 MB / 1.0 MB (100%)'],
  ])('%d of %d', (downloaded, total, percent, label) => {
    expect(progressView(downloaded, total)).toEqual({ percent, label });
  });
});
