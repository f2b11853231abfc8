import { createRoot } from 'react-dom/client';
import { AppProvider } from './core/app';
import { AppShell } from './components/AppShell';
import './styles.css';

createRoot(document.getElementById('root')!).render(
  <AppProvider>
    <AppShell />
  </AppProvider>,
);
