// Asks the server that served this page for its health and shows the answer.
const out = document.getElementById('health');
try {
  const res = await fetch('/health');
  const body = await res.json();
  out.textContent = res.ok && body.ok ? `ok (${body.service})` : `failed (${res.status})`;
} catch (err) {
  out.textContent = `failed (${err})`;
}
out.dataset.done = 'true';
