// The console's language: swap the import for another file in ./texts/.
import en from './texts/en.js';

export const t = en;
