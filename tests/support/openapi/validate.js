#!/usr/bin/env node
// Validates an OpenAPI description with @apidevtools/swagger-parser: the document against the OpenAPI schema of
// its version, every $ref resolved, and the rules the schema cannot state (path parameters declared, operation
// ids unique). Exits 77 (skipped) when the checkout's node_modules lacks the validator.
// Usage: node validate.js <checkout> <openapi.json>
'use strict';

const path = require('path');

const [checkout, file] = process.argv.slice(2);
if (!checkout || !file) {
  console.error('usage: validate.js <checkout> <openapi.json>');
  process.exit(2);
}

let SwaggerParser;
try {
  SwaggerParser = require(require.resolve('@apidevtools/swagger-parser', {
    paths: [path.resolve(checkout)],
  }));
} catch (e) {
  console.log(`skipped: @apidevtools/swagger-parser is not installed in ${checkout}/node_modules ` +
              '(npm ci --no-audit --no-fund)');
  process.exit(77);
}

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

const SCHEMA_TYPES = new Set(['string', 'integer', 'number', 'boolean', 'object', 'array', 'null']);

// JSON Schema's types, in a schema and the schemas inside it (members, items, alternatives).
function checkSchema(schema, where, problems) {
  if (!schema || typeof schema !== 'object')
    return;
  const types = Array.isArray(schema.type) ? schema.type : (schema.type === undefined ? [] : [schema.type]);
  for (const type of types) {
    if (!SCHEMA_TYPES.has(type))
      problems.push(`${where}: unknown type "${type}"`);
  }
  for (const [name, member] of Object.entries(schema.properties || {}))
    checkSchema(member, `${where}.${name}`, problems);
  if (schema.items)
    checkSchema(schema.items, `${where}[]`, problems);
  for (const key of ['allOf', 'anyOf', 'oneOf'])
    (schema[key] || []).forEach((entry, i) => checkSchema(entry, `${where}.${key}[${i}]`, problems));
}

// Every "schema" member of the document (parameters, media types, headers).
function checkInlineSchemas(value, where, problems) {
  if (!value || typeof value !== 'object')
    return;
  for (const [key, member] of Object.entries(value)) {
    if (key === 'schema')
      checkSchema(member, `${where}.schema`, problems);
    else
      checkInlineSchemas(member, `${where}.${key}`, problems);
  }
}

// The validator checks an OpenAPI 3.1 document against the schema of the format alone: a path template whose
// segment no parameter declares, two operations with one id, a security requirement naming no declared scheme
// and a schema type JSON Schema does not have all pass it.
function checkOperations(api) {
  const problems = [];
  const ids = new Map();
  const schemes = new Set(Object.keys((api.components || {}).securitySchemes || {}));
  const checkSecurity = (security, where) => {
    for (const requirement of security || []) {
      for (const name of Object.keys(requirement)) {
        if (!schemes.has(name))
          problems.push(`${where}: security scheme "${name}" is not declared`);
      }
    }
  };
  checkSecurity(api.security, 'the document');
  for (const [name, schema] of Object.entries((api.components || {}).schemas || {}))
    checkSchema(schema, `components.schemas.${name}`, problems);
  checkInlineSchemas(api.paths, 'paths', problems);
  checkInlineSchemas((api.components || {}).requestBodies, 'components.requestBodies', problems);
  checkInlineSchemas((api.components || {}).responses, 'components.responses', problems);
  for (const [template, item] of Object.entries(api.paths)) {
    const named = [...template.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]);
    for (const method of METHODS) {
      const op = item[method];
      if (!op)
        continue;
      const declared = new Set([...(item.parameters || []), ...(op.parameters || [])]
        .filter((p) => p.in === 'path' && p.required === true).map((p) => p.name));
      for (const name of named) {
        if (!declared.has(name))
          problems.push(`${method.toUpperCase()} ${template}: no required path parameter "${name}"`);
      }
      for (const name of declared) {
        if (!named.includes(name))
          problems.push(`${method.toUpperCase()} ${template}: path parameter "${name}" is not in the path`);
      }
      checkSecurity(op.security, `${method.toUpperCase()} ${template}`);
      if (op.operationId) {
        if (ids.has(op.operationId))
          problems.push(`${method.toUpperCase()} ${template}: operationId "${op.operationId}" is also ${ids.get(op.operationId)}'s`);
        ids.set(op.operationId, `${method.toUpperCase()} ${template}`);
      }
    }
  }
  return problems;
}

(async () => {
  try {
    const api = await SwaggerParser.validate(path.resolve(file));
    const paths = Object.keys(api.paths || {});
    if (paths.length === 0)
      throw new Error('the description has no paths');
    const problems = checkOperations(api);
    if (problems.length > 0)
      throw new Error(problems.join('\n'));
    console.log(`${file}: valid OpenAPI ${api.openapi}, ${paths.length} paths`);
  } catch (e) {
    console.error(`${file}: ${e.message}`);
    process.exit(1);
  }
})();
