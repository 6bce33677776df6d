// @vitest-environment node
// Pure arithmetic and text: no page needed, which saves starting one.
import { describe, expect, it } from 'vitest';
import { formatSize, progressView, wholePercent } from '../src/progress';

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
    [24_117_248, 41_943_040, 58, '23.0 MB / 40.0 MB (58%)'], // exactly 57.5%
  ])('%d of %d', (downloaded, total, percent, label) => {
    expect(progressView(downloaded, total)).toEqual({ percent, label });
  });
});

describe('wholePercent', () => {
  // Exact halves and their neighbours, where a float quotient lands on the wrong side.
  it.each([
    [24_117_248, 41_943_040, 58], // 57.5
    [24_117_247, 41_943_040, 57],
    [3_833_333_333_333_295, 6_666_666_666_666_600, 58], // 57.5 with byte counts near 2^52
    [7_250_795_400_066_182, 9_007_199_254_740_600, 80], // just below 80.5
    [7_250_795_400_066_183, 9_007_199_254_740_600, 81], // 80.5
    [2 ** 53 - 1, 2 ** 53 - 1, 100],
    [2 ** 53 + 2, 2 ** 53, 100],
    [-10, 1_000, 0],
  ])('%d of %d → %d percent', (downloaded, total, percent) => {
    expect(wholePercent(downloaded, total)).toBe(percent);
  });
});
