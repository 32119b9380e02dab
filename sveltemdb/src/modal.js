// Opens a <dialog> as modal while it is on the page (the focus on its element
// marked data-focus, else on its first control), and gives the focus back
// to what held it before (the button that opened it, the field being edited)
// once the dialog has gone, when that is still on the page and nothing else
// took the focus meanwhile.

/** @param {HTMLDialogElement} dialog */
export function modal(dialog) {
  const opener = document.activeElement;
  dialog.showModal();
  const first = dialog.querySelector('[data-focus]');
  if (first instanceof HTMLElement) first.focus();
  return () => {
    if (dialog.open) dialog.close();
    queueMicrotask(() => {
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected;
      if (lost && opener instanceof HTMLElement && opener.isConnected) opener.focus();
    });
  };
}

/** True when the focus is on nothing in particular (it fell to the page). */
export function focusLost() {
  const now = document.activeElement;
  return !now || now === document.body;
}
