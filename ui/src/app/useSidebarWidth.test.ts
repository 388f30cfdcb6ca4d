import { beforeEach, describe, expect, it } from 'vitest';
import { draggedSidebarWidth, readSidebarWidth } from './useSidebarWidth';

describe('sidebar width', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [null, 220],
    ['300', 300],
    ['120', 120],
    ['600', 600],
    ['80', 220],
    ['700', 220],
    ['119', 220],
    ['250.5', 220],
    ['wide', 220],
    ['', 220],
  ])('a stored width of %s starts the sidebar at %i', (stored, width) => {
    if (stored !== null) localStorage.setItem('velmo-sidebar-width', stored);
    expect(readSidebarWidth()).toBe(width);
  });

  it.each([
    [220, 50, 270],
    [220, -150, 120],
    [220, 500, 600],
    [300, 0.6, 301],
  ])('dragging from %i by %d gives %i', (start, dx, width) => expect(draggedSidebarWidth(start, dx)).toBe(width));
});
