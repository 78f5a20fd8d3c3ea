// A button of this script's own that opens a page of another site in a new window when clicked.
const button = document.createElement("button");
button.id = "probe-foreign-open";
button.textContent = "probe: open a foreign window";
button.style.cssText = "position:fixed;left:600px;top:300px;z-index:5000;background:#fff";
button.addEventListener("click", () => {
  window.__probeOpened = window.open("https://example.com/", "_blank");
});
document.body.appendChild(button);
return answer("click " + centre(button).join(" "));
