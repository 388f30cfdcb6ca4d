import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => vi.useRealTimers());
import { RowZoomControl } from './RowZoomControl';

describe('RowZoomControl', () => {
  it('focuses the first enabled button, wraps the arrows, keeps letters in, and Escape gives focus back', () => {
    vi.useFakeTimers();
    const step = vi.fn();
    const pageKeys = vi.fn();
    document.addEventListener('keydown', pageKeys);
    render(<RowZoomControl density="compact" onStepDensity={step} />);
    const toggle = screen.getByRole('button', { name: 'Zoom controls' });
    fireEvent.click(toggle);
    act(() => void vi.advanceTimersByTime(20));
    const out = screen.getByRole('menuitem', { name: 'Zoom out' });
    const zoomIn = screen.getByRole('menuitem', { name: 'Zoom in' });
    expect(document.activeElement).toBe(out); // the first enabled button, on the next frame
    fireEvent.keyDown(out, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(zoomIn);
    fireEvent.keyDown(zoomIn, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(out);
    fireEvent.keyDown(out, { key: 'ArrowLeft' });
    expect(document.activeElement).toBe(zoomIn);
    fireEvent.keyDown(zoomIn, { key: 'h' });
    expect(pageKeys).not.toHaveBeenCalled();
    fireEvent.keyDown(zoomIn, { key: 'c', ctrlKey: true });
    expect(pageKeys).toHaveBeenCalledTimes(1);
    fireEvent.click(zoomIn);
    expect(step).toHaveBeenCalledWith(-1);
    expect(screen.getByRole('menu', { name: 'Row zoom' })).toBeInTheDocument(); // stays open after a step
    fireEvent.keyDown(zoomIn, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(toggle);
    expect(pageKeys).toHaveBeenCalledTimes(1); // Escape never reached the page
    document.removeEventListener('keydown', pageKeys);
    vi.useRealTimers();
  });

  it('skips a disabled button when moving with the arrows', () => {
    render(<RowZoomControl density="ultra" onStepDensity={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Zoom controls' }));
    const zoomIn = screen.getByRole('menuitem', { name: 'Zoom in' });
    expect(screen.getByRole('menuitem', { name: 'Zoom out' })).toBeDisabled();
    zoomIn.focus();
    fireEvent.keyDown(zoomIn, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(zoomIn);
  });
});
