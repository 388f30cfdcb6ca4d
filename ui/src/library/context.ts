// The library part as the parts below the root reach it (status, the library list and its
// operations); the root creates it with the library hook and provides it through `LibraryContext`.
import { createContext, useContext } from 'react';
import type { LibraryStatusApi } from './useLibraryStatus';

export type LibraryPart = LibraryStatusApi;

export const LibraryContext = createContext<LibraryPart | null>(null);

export function useLibraryPart(): LibraryPart {
  const part = useContext(LibraryContext);
  if (!part) throw new Error('useLibraryPart() outside a LibraryContext provider');
  return part;
}
