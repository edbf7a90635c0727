import { createRoot } from 'react-dom/client';
import { App } from './App';
import { loadHeatmap } from './components/loadHeatmap';
import { startEarlyRequests } from './lib/earlyRequests';
import './styles.css';

startEarlyRequests(navigator.language || 'en-US');
// The heat map's code loads beside the data instead of after it.
loadHeatmap().catch(() => undefined);

const root = document.getElementById('root');
if (root) createRoot(root).render(<App />);
