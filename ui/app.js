// Placeholder: the page logic arrives with the views; until then the page loads and stays on its skeleton.
