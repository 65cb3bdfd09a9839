// The npm S3 server over HTTPS for the S3 client tests: node run-s3rver.js DIR CERT KEY; prints "listening PORT".
const fs = require('node:fs');
const S3rver = require('@20minutes/s3rver');
const [dir, cert, key] = process.argv.slice(2);
new S3rver({
    address : '127.0.0.1',
    port : 0,
    directory : dir,
    silent : true,
    cert : fs.readFileSync(cert),
    key : fs.readFileSync(key),
    configureBuckets : [ {name : 'bkt', configs : []} ]
})
    .run()
    .then(({port}) => console.log(`listening ${port}`))
    .catch(e => {
        console.error(e);
        process.exit(1);
    });
