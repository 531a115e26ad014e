// A node soap client built from the served WSDL: QV_Get answers rows for one target.
// Usage: node soap_node_client.js SOAP_MODULE_DIR WSDL_URL [ENDPOINT]; without ENDPOINT the
// client talks to the WSDL's own address.
const [moduleDir, wsdl, endpoint] = process.argv.slice(2);
const soap = require(moduleDir);

function fail(message) {
  console.log('node: FAILED ' + message);
  process.exit(1);
}

soap.createClient(wsdl, {}, (err, client) => {
  if (err) return fail('createClient: ' + err.message);
  if (endpoint) client.setEndpoint(endpoint);
  client.QV_Get({object: 'Disk', targets: 'db01:KXX', attribute: ['System_Name', 'Mount_Point']},
                (e, result, raw) => {
    if (e) return fail('QV_Get: ' + e.message + ' ' + (raw || ''));
    const systems = [...raw.matchAll(/<System_Name>([^<]*)<\/System_Name>/g)].map(m => m[1]);
    const mounts = [...raw.matchAll(/<Mount_Point>([^<]*)<\/Mount_Point>/g)].map(m => m[1]);
    if (systems.length === 0) return fail('no rows: ' + raw);
    if (systems.some(s => s !== 'db01:KXX')) return fail('rows of other systems: ' + systems);
    if (mounts.length !== systems.length) return fail('rows without Mount_Point');
    if (!result) return fail('the answer was not parsed');
    console.log('node: ok ' + systems.length + ' rows');
  });
});
