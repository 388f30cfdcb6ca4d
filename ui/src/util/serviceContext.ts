// A context for one of the page's services (created once by the root, fresh in each test), and the
// hook that reads it and refuses to run outside its provider.
import { createContext, useContext, type Context } from 'react';

export function serviceContext<T>(name: string): [Context<T | null>, () => T] {
  const context = createContext<T | null>(null);
  const use = (): T => {
    const value = useContext(context);
    if (!value) throw new Error(`${name} used outside its provider`);
    return value;
  };
  return [context, use];
}
