// The click reached the button, and the window of another site was refused.
check(window.__probeOpened === null, "a window of another site was opened: " + String(window.__probeOpened));
document.getElementById("probe-foreign-open").remove();
return answer();
