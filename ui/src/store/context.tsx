// How views reach the application store: one provider at the root, a
// selecting hook that redraws only when the selected value changes, and the
// store itself for handlers, which read the current state when they run
// (never the state of the last drawing).
import { createContext, useContext, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { MainState, MainStore } from './mainStore';

const StoreContext = createContext<MainStore | null>(null);

export function StoreProvider({ store, children }: { store: MainStore; children: ReactNode }) {
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

export function useMainStore(): MainStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error('the application store is not provided');
  return store;
}

export function useMain<T>(selector: (state: MainState) => T): T {
  return useStore(useMainStore(), selector);
}
