'use strict';
// A whole session against the local service, step by step. Each step reports what it saw to
// the test's server (POST /report/step); the test judges. A step that fails reports its error
// and the session goes on, so that one fault does not hide the others.

const query = new URLSearchParams(location.search);
let servicePort = Number(query.get('service'));
const clientId = query.get('id');
const folder = query.get('files');
const route = '/brv_13201023';

async function post(path, body) {
  const answer = await fetch(path, { method: 'POST', body });
  if (!answer.ok) throw new Error(`${path}: status ${answer.status}`);
  return answer;
}

async function report(step, fields) {
  log(`report ${step}: ${shortened(JSON.stringify(fields))}`);
  await post('/report/step', JSON.stringify({ step, ...fields }));
}

async function step(name, body) {
  let fields;
  try {
    fields = (await body()) || {};
  } catch (e) {
    log(`${name} failed: ${e.message}`);
    fields = { error: String(e.message || e) };
  }
  try {
    await report(name, fields);
  } catch (e) {
    log(`${name}: the report was not taken: ${e.message}`);
  }
}

// The test's side of a step (answers JSON).
async function testStep(name) {
  const answer = await post(`/step/${name}`, '');
  return answer.json();
}

const resultOf = (reply) => reply.message.result;
const codeOf = (reply) => reply.message.exception || 0;

function shown(img, src, limit = 30000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${src}: not shown within ${limit} ms`)), limit);
    img.onload = () => { clearTimeout(timer); resolve([img.naturalWidth, img.naturalHeight]); };
    img.onerror = () => { clearTimeout(timer); reject(new Error(`${src}: did not decode`)); };
    img.src = src;
  });
}

function base64Of(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function joined(parts) {
  const whole = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.length;
  }
  return whole;
}

async function imageCount(client) {
  return resultOf(await client.property('HowManyImagesInBuffer'))[0];
}

// An acquisition with its settings object, waiting for the end of its batch.
async function acquire(client, settings) {
  const from = client.events.length;
  const reply = await client.call('AcquireImage', [settings], { limit: 90000 });
  await client.waitEvent('OnPostAllTransfers', from, 30000);
  return {
    reply: reply.message,
    events: client.eventNames(from),
    images: await imageCount(client),
    refusedAcknowledgements: client.refusedAcknowledgements.length,
  };
}

async function session() {
  const page = new ServiceClient(clientId, servicePort);
  let exported = null;
  let reconnected = null;

  await step('ActiveUI', async () => {
    await page.open();
    const reply = await page.call('ActiveUI', ['12.0.0', 'session-one']);
    const dialog = await page.property('IfShowFileDialog', false);
    return { reply: reply.message, fileDialog: dialog.message, fileDialogNow: (await page.property('IfShowFileDialog')).message };
  });

  await step('feeder', async () => {
    await page.call('OpenSourceManager');
    const names = await page.call('GetSourceNames');
    const batch = await acquire(page, { SelectSourceByIndex: 0, IfShowUI: false, PixelType: 2, Resolution: 150 });
    return { names: names.message, ...batch };
  });

  await step('sane', async () => {
    await page.call('CloseSourceManager');
    const driver = await page.property('ImageCaptureDriverType', 1);
    await page.call('OpenSourceManager');
    const names = await page.call('GetSourceNames');
    const batch = await acquire(page, { SelectSourceByIndex: 0, IfShowUI: false, PixelType: 2, Resolution: 75 });
    return { driver: driver.message, names: names.message, ...batch };
  });

  await step('preview', async () => {
    const reply = await page.call('GetImageByIndex', [0, 320, 240]);
    const blob = URL.createObjectURL(new Blob([reply.bytes || new Uint8Array(0)], { type: 'image/png' }));
    const binary = await shown(document.getElementById('preview'), blob);
    const url = `http://127.0.0.1:${servicePort}${route}/img?id=${encodeURIComponent(clientId)}&index=0&width=200&height=150`;
    const image = await shown(document.getElementById('preview-url'), url);
    return { reply: reply.message, bytes: reply.bytes ? reply.bytes.length : 0, binary, image };
  });

  await step('edits', async () => {
    const before = resultOf(await page.call('GetImageInfo', [0]))[0];
    const rotate = await page.call('RotateRight', [0]);
    const rotated = resultOf(await page.call('GetImageInfo', [0]))[0];
    const crop = await page.call('Crop', [0, 10, 10, 110, 60]);
    const cropped = resultOf(await page.call('GetImageInfo', [0]))[0];
    const grey = await page.call('ConvertToGrayScale', [1]);
    return { before, rotate: rotate.message, rotated, crop: crop.message, cropped, grey: grey.message };
  });

  await step('saves', async () => {
    const jpeg = await page.call('SaveAsJPEG', [`${folder}/page0.jpg`, 0]);
    const tiff = await page.call('SaveAllAsMultiPageTIFF', [`${folder}/all.tif`]);
    const pdf = await page.call('SaveAllAsPDF', [`${folder}/all.pdf`]);
    return { jpeg: jpeg.message, tiff: tiff.message, pdf: pdf.message, images: await imageCount(page) };
  });

  await step('bytes', async () => {
    const selected = await page.call('SetSelectedImages', [1, '1']);
    const start = await page.call('SaveSelectedImagesToBytes', [1, 0, '', 0, 0]);
    const [md5, size] = String(resultOf(start)[0]).split(';');
    const parts = [];
    let got = 0;
    while (got < Number(size)) {
      const slice = await page.call('SaveSelectedImagesToBytes', [1, 0, '', got, 512]);
      if (!slice.bytes || slice.bytes.length === 0) throw new Error(`no bytes at ${got}: ${JSON.stringify(slice.message)}`);
      parts.push(slice.bytes);
      got += slice.bytes.length;
    }
    exported = joined(parts);
    await post('/report/bytes?name=export', exported);
    return { selected: selected.message, start: start.message, md5, size: Number(size), slices: parts.length, length: exported.length };
  });

  await step('load-binary', async () => {
    const from = page.events.length;
    const reply = await page.call('LoadImageFromBytes', [exported.length, 0, 0, ''], { attachment: exported });
    const loaded = await page.waitEvent('OnPostLoad', from, 30000);
    return { reply: reply.message, event: loaded, images: await imageCount(page) };
  });

  await step('load-http', async () => {
    const from = page.events.length;
    const command = JSON.stringify({ id: clientId, method: 'LoadImageFromBytes', parameter: [exported.length, 0, 0, ''], cmdId: 'form-1' });
    log(`-> POST /f/ ${command} + Base64 of ${exported.length} bytes`);
    const answer = await fetch(`http://127.0.0.1:${servicePort}${route}/f/`, {
      method: 'POST',
      body: command + '\r\n\r\n' + base64Of(exported),
    });
    // Counted as the reply's head arrives, before its body is read.
    const loadsBeforeReply = page.events.slice(from).filter((e) => e.event === 'OnPostLoad').length;
    const text = await answer.text();
    log(`<- POST /f/ ${answer.status} ${shortened(text)}`);
    const loaded = await page.waitEvent('OnPostLoad', from, 30000);
    // Its acknowledgement went out when it came; the next command shows the raiser let go.
    return { status: answer.status, reply: JSON.parse(text), loadsBeforeReply, event: loaded, images: await imageCount(page) };
  });

  await step('camera', async () => {
    const list = await page.call('GetWebcamSourceList');
    const cameras = resultOf(list) || [];
    const select = await page.call('SelectWebcam', [cameras[0]]);
    const from = page.events.length;
    const capture = await page.call('CaptureImage', [false]);
    await page.waitEvent('OnCaptureEnd', from, 30000);
    return { list: list.message, select: select.message, capture: capture.message, events: page.eventNames(from), images: await imageCount(page) };
  });

  await step('ftp', async () => {
    await page.property('FTPUserName', query.get('ftpUser'));
    await page.property('FTPPassword', query.get('ftpPassword'));
    await page.property('FTPPort', Number(query.get('ftp')));
    const upload = await page.call('FTPUpload', ['127.0.0.1', 0, 'upload.jpg']);
    return { upload: upload.message };
  });

  await step('other-origin', async () => {
    const otherOrigin = `http://127.0.0.1:${query.get('other')}`;
    const reply = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no word from the other origin within 30 s')), 30000);
      window.addEventListener('message', (e) => {
        if (e.origin !== otherOrigin) return;
        clearTimeout(timer);
        resolve(e.data);
      });
      const frame = document.createElement('iframe');
      frame.src = `${otherOrigin}/other.html?service=${servicePort}&id=${encodeURIComponent(clientId)}`;
      document.getElementById('frames').appendChild(frame);
    });
    log(`other origin: ${shortened(JSON.stringify(reply))}`);
    return { reply };
  });

  // The preview shows the buffer as it ends.
  await step('latest-preview', async () => {
    const last = (await imageCount(page)) - 1;
    const reply = await page.call('GetImageByIndex', [last, 320, 240]);
    const blob = URL.createObjectURL(new Blob([reply.bytes || new Uint8Array(0)], { type: 'image/png' }));
    return {
      index: last,
      shown: await shown(document.getElementById('preview'), blob),
      acknowledged: page.events.filter((e) => WAITING_EVENTS.has(e.event)).length,
      refusedAcknowledgements: page.refusedAcknowledgements.length,
    };
  });

  // A second client of the same page, with a session of its own, while the user answers Always
  // Block; the answer outlives a restart of the service until the stored answers are removed.
  await step('permission', async () => {
    const blocking = await testStep('block');
    const second = new ServiceClient(`${clientId}-second`, servicePort);
    await second.open();
    const hello = await second.call('ActiveUI', ['12.0.0', 'session-two']);
    await second.property('IfShowFileDialog', false);
    const refused = await second.call('SaveAsJPEG', [`${folder}/second.jpg`, 0]);
    const afterRefusal = await testStep('asked');
    const restart = await testStep('restart');
    servicePort = restart.port;
    const again = new ServiceClient(`${clientId}-second`, servicePort);
    await again.open();
    const helloAgain = await again.call('ActiveUI', ['12.0.0', 'session-two']);
    await again.property('IfShowFileDialog', false);
    const refusedAgain = await again.call('SaveAsJPEG', [`${folder}/second.jpg`, 0]);
    const afterRestart = await testStep('asked');
    const removal = await testStep('remove-authorizations');
    const askedAgain = await again.call('SaveAsJPEG', [`${folder}/second.jpg`, 0]);
    const afterRemoval = await testStep('asked');
    reconnected = again;
    return {
      before: blocking.asked, hello: hello.message, refused: refused.message, afterRefusal: afterRefusal.asked,
      restart, helloAgain: helloAgain.message, refusedAgain: refusedAgain.message, afterRestart: afterRestart.asked,
      removal, askedAgain: askedAgain.message, afterRemoval: afterRemoval.asked,
      firstClientClosed: page.closed,
    };
  });

  // The page ends its client's worker, then goes.
  await step('close-worker', async () => {
    const before = await testStep('workers-now');
    const closing = await reconnected.call('CloseWorkerProcess');
    const workers = await testStep('workers');
    await reconnected.close();
    return { reply: closing.message, before: before.workers, workers: workers.workers };
  });

  await page.close();
}

window.kvDone = false;
session()
  .catch((e) => log(`the session stopped: ${e.message}`))
  .finally(async () => {
    try {
      await post('/report/log', logLines.join('\n') + '\n');
    } catch (e) {
      log(`the log was not taken: ${e.message}`);
    }
    window.kvDone = true;
  });
