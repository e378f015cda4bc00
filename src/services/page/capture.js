// DremmoNativeShell.captureView: a PNG of a region of the window. The shell answers the main view's picture of the
// region and the pictures of the native overlays in it, each with its frame; they are put together here on a
// canvas of the main picture's pixel size, each overlay scaled by the main picture's pixels per point and cut at
// the canvas edge. Without overlays, a 2D context or a canvas PNG, the main picture is the answer.

function pngImage(base64) {
  return createImageBitmap(new Blob([base64ToBytes(base64)], { type: "image/png" }));
}

async function compositeCapture(answer) {
  const main = answer.main;
  const overlays = answer.overlays || [];
  if (overlays.length === 0) return main.png;
  const base = await pngImage(main.png);
  const scale = base.width / main.width;
  const canvas = document.createElement("canvas");
  canvas.width = base.width;
  canvas.height = base.height;
  const context = canvas.getContext("2d");
  if (!context) return main.png;
  context.drawImage(base, 0, 0);
  for (const overlay of overlays) {
    const image = await pngImage(overlay.png);
    context.drawImage(image, (overlay.x - main.x) * scale, (overlay.y - main.y) * scale, overlay.width * scale,
                      overlay.height * scale);
  }
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) return main.png;
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

function captureViewMember() {
  return (region) => callShell("capture_view", { region }).then(async (answer) => ({
    contentType: "image/png",
    base64: await compositeCapture(answer),
  }));
}
