// Checks the two builds of the GNOME Shell extension without a shell:
//   node check_extension.mjs <interface.xml> <shell-43 build> <shell-45 build>
// The 45+ build is loaded as an ES module with the shell's modules stood in
// for, the 43-44 build as a legacy script with a stand-in `imports`; both
// must give the shell an extension with enable() and disable() whose service
// implements every method and property of the D-Bus interface, and carry
// metadata for their own shell versions.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {register} from 'node:module';
import {join, resolve} from 'node:path';
import {pathToFileURL} from 'node:url';
import vm from 'node:vm';

const [xmlPath, build43, build45] = process.argv.slice(2).map(p => resolve(p));
const xml = readFileSync(xmlPath, 'utf8');
const methods = [...xml.matchAll(/<method name="(\w+)"/g)].map(m => m[1]);
const properties = [...xml.matchAll(/<property name="(\w+)"/g)].map(m => m[1]);
assert.ok(methods.length > 0, 'no methods in the interface');

function checkService(service, build) {
    for (const name of methods)
        assert.equal(typeof service[`${name}Async`], 'function', `${build}: no ${name}`);
    for (const name of properties)
        assert.ok(name in service, `${build}: no property ${name}`);
}

function checkMetadata(build, versions) {
    const metadata = JSON.parse(readFileSync(join(build, 'metadata.json'), 'utf8'));
    assert.equal(metadata.uuid, 'quilloai@quillo.ai');
    assert.deepEqual(metadata['shell-version'], versions);
    assert.equal(readFileSync(join(build, 'ai.quillo.QuilloAI.Shell1.xml'), 'utf8'), xml);
}

// Stand-ins for the shell's modules: objects with whatever is asked of them
// at load time (GObject-free, so loading touches nothing).
const stubs = `
    const any = new Proxy(function () {}, {get: (t, k) => k === Symbol.toPrimitive ? () => 0 : any});
    export default any;
    export const main = any;
    export class Extension { constructor(metadata) { this.metadata = metadata; this.dir = metadata.dir; } }
`;
register('data:text/javascript,' + encodeURIComponent(`
    const stubs = ${JSON.stringify(stubs)};
    export async function resolve(specifier, context, next) {
        if (specifier.startsWith('gi://') || specifier.startsWith('resource://'))
            return {url: 'data:text/javascript,' + encodeURIComponent(stubs), shortCircuit: true};
        return next(specifier, context);
    }
    export async function load(url, context, next) {
        if (url.endsWith('/extension.js')) {
            const source = (await next(url, {...context, format: 'module'})).source;
            // One more export, for this check only: the service inside.
            return {format: 'module', shortCircuit: true,
                source: String(source) + '\\nexport {QuilloShellService as checkedService};\\n'};
        }
        return next(url, context);
    }
`));

// GNOME Shell 45 and later.
const module45 = await import(pathToFileURL(join(build45, 'extension.js')).href);
const Extension45 = module45.default;
assert.equal(typeof Extension45, 'function', '45: no default export');
assert.equal(Object.getPrototypeOf(Extension45).name, 'Extension', '45: not an Extension');
for (const name of ['enable', 'disable'])
    assert.equal(typeof Extension45.prototype[name], 'function', `45: no ${name}()`);
checkService(module45.checkedService.prototype, '45');
checkMetadata(build45, ['45', '46', '47']);

// GNOME Shell 43-44: init() gives the object the shell enables.
const any = new Proxy(function () {}, {get: (t, k) => k === Symbol.toPrimitive ? () => 0 : any});
const dir = {folder: build43};
const context = vm.createContext({
    imports: {
        gi: any,
        ui: {main: any},
        misc: {extensionUtils: {getCurrentExtension: () => ({dir})}},
    },
    TextDecoder, TextEncoder,
});
vm.runInContext(readFileSync(join(build43, 'extension.js'), 'utf8'), context,
    {filename: join(build43, 'extension.js')});
assert.equal(typeof context.init, 'function', '43: no init()');
const extension43 = context.init();
for (const name of ['enable', 'disable'])
    assert.equal(typeof extension43[name], 'function', `43: no ${name}()`);
assert.equal(extension43._dir, dir, '43: the service does not get the extension\'s folder');
checkService(Object.getPrototypeOf(extension43), '43');
checkMetadata(build43, ['43', '44']);

console.log(`ok: both builds implement ${methods.join(', ')}`);
