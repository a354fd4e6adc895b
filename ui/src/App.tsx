import { AppShell } from './shell/AppShell';
import { StoreProvider } from './store/context';
import type { MainStore } from './store/mainStore';

// The page's root: the application shell over the page's store.
export function App({ store }: { store: MainStore }) {
  return (
    <StoreProvider store={store}>
      <AppShell />
    </StoreProvider>
  );
}
