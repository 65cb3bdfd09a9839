// The screens in the order of the navigation. app.js loads each module by name; a screen whose module is not
// there is left out of the page rather than breaking it.
export default [
  'signin',
  'send',
  'outbox',
  'task',
  'inbox',
  'approvals',
  'shares',
  'library',
  'admin',
  'extract',
];
