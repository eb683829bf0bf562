'use strict';
// A page of a second origin that names the client of the first: the service must refuse it.
(async () => {
  const query = new URLSearchParams(location.search);
  const client = new ServiceClient(query.get('id'), Number(query.get('service')));
  let word;
  try {
    await client.open();
    const reply = await client.property('HowManyImagesInBuffer');
    word = { reply: reply.message };
  } catch (e) {
    word = { error: String(e.message || e) };
  }
  await client.close();
  parent.postMessage(word, '*');
})();
