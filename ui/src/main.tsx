import { createRoot } from 'react-dom/client';
import { AppProvider } from './core/app';
import { App } from './App';
import './styles/index.css';

createRoot(document.getElementById('root')!).render(
  <AppProvider>
    <App />
  </AppProvider>,
);
