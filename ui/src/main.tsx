import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { startBridge } from './bridge';
import { App } from './App';
import { startPageStore } from './store/pageStore';
import './theme/theme.css';

startBridge();
const store = startPageStore();
// A driven test build also gets the store, to save records as the views do.
if (window.__vlmBridge) window.__vlmBridge.store = store;

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App store={store} />
  </StrictMode>,
);
