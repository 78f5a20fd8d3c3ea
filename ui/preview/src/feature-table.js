// The JSON header of a 3D Tiles content: UTF-8, padded with NULs or spaces to an 8-byte boundary.

const utf8 = new TextDecoder("utf-8");

export function parseFeatureTableJson(bytes) {
  const text = utf8.decode(bytes).replace(/[\0\s]+$/u, "");
  return text === "" ? {} : JSON.parse(text);
}

// Applied after the tile transform: contents may be stored relative to a centre to keep float precision.
export function rtcCenterOf(featureTable) {
  const rtc = featureTable?.RTC_CENTER;
  if (Array.isArray(rtc) && rtc.length >= 3 && rtc.slice(0, 3).every((v) => typeof v === "number" && Number.isFinite(v))) {
    return rtc.slice(0, 3);
  }
  return null;
}
