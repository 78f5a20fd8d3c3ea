// The toolbar and message box. Every text is set as text, never as markup: it may carry file names.

export function pageTexts(doc) {
  const title = doc.getElementById("title");
  const status = doc.getElementById("status");
  const message = doc.getElementById("message");

  const hideMessage = () => {
    message.textContent = "";
    message.classList.remove("error");
    message.hidden = true;
  };
  message.addEventListener("click", hideMessage);

  return {
    setTitle(text) {
      title.textContent = text;
      title.title = text;
    },
    setStatus(text) {
      status.textContent = text;
    },
    setStatusTooltip(text) {
      status.title = text;
    },
    hideMessage,
    showMessage(text, { error = false } = {}) {
      if (!text) return hideMessage();
      message.textContent = text;
      message.classList.toggle("error", error);
      message.hidden = false;
    },
  };
}
