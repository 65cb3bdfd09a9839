// Administration, the minimum a small site needs: users (create, roles, disable and enable, password reset) and the
// levels of the send approval policy. Shown to accounts holding user:manage; the server checks every call anyway.

import { el, clear, field, uid, formatTime } from '../dom.js';
import { t, addTexts } from '../i18n.js';
import { api, errorNode, hasPermission, session } from '../api.js';
import { formatBytes } from '../dom.js';

addTexts({
  en: {
    'admin.title': 'Administration',
    'admin.users': 'Users',
    'admin.newUser': 'New user',
    'admin.userName': 'User name',
    'admin.displayName': 'Display name',
    'admin.password': 'Password',
    'admin.email': 'E-mail',
    'admin.mobile': 'Mobile',
    'admin.roles': 'Roles',
    'admin.create': 'Create user',
    'admin.created': 'User {user} is created.',
    'admin.status': 'State',
    'admin.active': 'Active',
    'admin.disabled': 'Disabled',
    'admin.disable': 'Disable {user}',
    'admin.enable': 'Enable {user}',
    'admin.saveRoles': 'Save roles of {user}',
    'admin.manage': 'Manage {user}',
    'admin.change': 'Changes',
    'admin.rolesSaved': 'The roles of {user} are saved.',
    'admin.newPassword': 'New password for {user}',
    'admin.resetPassword': 'Reset password of {user}',
    'admin.passwordReset': 'The password of {user} is reset.',
    'admin.userDisabled': '{user} is disabled.',
    'admin.userEnabled': '{user} is enabled.',
    'admin.role.user': 'User',
    'admin.role.auditor': 'Approver',
    'admin.role.system_admin': 'System administrator',
    'admin.role.admin': 'Tenant administrator',
    'admin.policy': 'Send approval policy',
    'admin.scenario': 'Kind of send',
    'admin.scenario.send.local_directory': 'To a user of this node',
    'admin.scenario.send.cross_node': 'To a user of a peer node',
    'admin.scenario.send.cross_node.overseas': 'To a user of a peer node abroad',
    'admin.scenario.send.object_storage': 'To object storage',
    'admin.scenario.file.outbound_policy': 'Shares with an extract code',
    'admin.levels': 'Levels',
    'admin.levelN': 'Level {n}',
    'admin.actorType': 'Who approves at level {n}',
    'admin.actorRef': 'User name or role key at level {n}',
    'admin.actor.initiator_candidate': 'An approver the sender names',
    'admin.actor.user': 'A fixed user',
    'admin.actor.role': 'Anyone holding a role',
    'admin.actor.admin': 'The administrator',
    'admin.actor.department_leader': 'The sender’s department leader',
    'admin.actor.specified_department_leader': 'The leader of a given department',
    'admin.actor.approval_level_title': 'Holders of a job title',
    'admin.addLevel': 'Add a level',
    'admin.removeLevel': 'Remove level {n}',
    'admin.savePolicy': 'Save policy',
    'admin.policySaved': 'The approval policy is saved.',
    'admin.builtInNote': 'Built-in levels: the sender names one approver (two for a peer node), who must hold the Approver role.',
    'admin.useBuiltIn': 'Use built-in levels',
    'admin.useBuiltInTitle': 'Use the built-in levels?',
    'admin.useBuiltInAsk': 'The levels of “{scenario}” are replaced by the built-in ones: senders name their approvers again.',
    'admin.useBuiltInConfirm': 'Yes, use built-in levels',
    'admin.cancel': 'Cancel',
    'admin.builtInSaved': 'The built-in levels are in use again.',
    'admin.levelsBuiltIn': 'Built-in levels are in use: the sender names the approvers.',
    'admin.levelsOwn': 'This kind of send has levels of its own.',
    'admin.noAccess': 'Your account cannot manage users.',
    'admin.searchUsers': 'Search users',
    'admin.searchHint': 'Part of a user name, display name, department or job title.',
    'admin.noUserMatch': 'No user matches “{text}”.',
    'err.approval_duplicate_approver': 'The same approver is named at two levels.',
    'err.bad_approval_policy_level': 'A level is incomplete: name the user, role, department or title it needs.',
    'err.user_exists': 'A user with this name exists already.',
    'err.approver_power_not_held': 'Only the tenant administrator or an approver may change an approver.',
    'err.permission_not_held': 'You cannot hand out a right you do not hold, nor change your own roles.',
  },
  zh: {
    'admin.title': '管理',
    'admin.users': '用户',
    'admin.newUser': '新建用户',
    'admin.userName': '用户名',
    'admin.displayName': '显示名称',
    'admin.password': '密码',
    'admin.email': '电子邮箱',
    'admin.mobile': '手机号',
    'admin.roles': '角色',
    'admin.create': '创建用户',
    'admin.created': '用户 {user} 已创建。',
    'admin.status': '状态',
    'admin.active': '启用',
    'admin.disabled': '已停用',
    'admin.disable': '停用 {user}',
    'admin.enable': '启用 {user}',
    'admin.saveRoles': '保存 {user} 的角色',
    'admin.manage': '管理 {user}',
    'admin.change': '修改',
    'admin.rolesSaved': '{user} 的角色已保存。',
    'admin.newPassword': '{user} 的新密码',
    'admin.resetPassword': '重置 {user} 的密码',
    'admin.passwordReset': '{user} 的密码已重置。',
    'admin.userDisabled': '{user} 已停用。',
    'admin.userEnabled': '{user} 已启用。',
    'admin.role.user': '普通用户',
    'admin.role.auditor': '审批员',
    'admin.role.system_admin': '系统管理员',
    'admin.role.admin': '租户管理员',
    'admin.policy': '发送审批策略',
    'admin.scenario': '发送类型',
    'admin.scenario.send.local_directory': '发给本节点用户',
    'admin.scenario.send.cross_node': '发给对等节点用户',
    'admin.scenario.send.cross_node.overseas': '发给境外对等节点用户',
    'admin.scenario.send.object_storage': '发到对象存储',
    'admin.scenario.file.outbound_policy': '提取码分享',
    'admin.levels': '审批层级',
    'admin.levelN': '第 {n} 级',
    'admin.actorType': '第 {n} 级审批人类型',
    'admin.actorRef': '第 {n} 级的用户名或角色标识',
    'admin.actor.initiator_candidate': '由发送人指定的审批人',
    'admin.actor.user': '指定用户',
    'admin.actor.role': '持有某角色的人',
    'admin.actor.admin': '管理员',
    'admin.actor.department_leader': '发送人的部门负责人',
    'admin.actor.specified_department_leader': '指定部门的负责人',
    'admin.actor.approval_level_title': '某职务的人员',
    'admin.addLevel': '添加一级',
    'admin.removeLevel': '删除第 {n} 级',
    'admin.savePolicy': '保存策略',
    'admin.policySaved': '审批策略已保存。',
    'admin.builtInNote': '内置层级：由发送人指定一名审批人（发往对等节点时两名），审批人须持有审批员角色。',
    'admin.useBuiltIn': '使用内置层级',
    'admin.useBuiltInTitle': '使用内置层级？',
    'admin.useBuiltInAsk': '“{scenario}”的审批层级将被内置层级取代：发送人重新自行指定审批人。',
    'admin.useBuiltInConfirm': '确定使用内置层级',
    'admin.cancel': '取消',
    'admin.builtInSaved': '已恢复使用内置层级。',
    'admin.levelsBuiltIn': '正在使用内置层级：由发送人指定审批人。',
    'admin.levelsOwn': '此发送类型使用自定义层级。',
    'admin.noAccess': '您的账号无权管理用户。',
    'admin.searchUsers': '搜索用户',
    'admin.searchHint': '输入用户名、显示名称、部门或职务的一部分。',
    'admin.noUserMatch': '没有与“{text}”匹配的用户。',
    'err.approval_duplicate_approver': '同一审批人被指定在两个层级。',
    'err.bad_approval_policy_level': '有层级不完整：请填写它需要的用户、角色、部门或职务。',
    'err.user_exists': '该用户名已存在。',
    'err.approver_power_not_held': '只有租户管理员或审批员可以变更审批员。',
    'err.permission_not_held': '您不能授予自己没有的权限，也不能修改自己的角色。',
  },
});

const SCENARIOS = [
  ['task.send', 'send.local_directory'],
  ['task.send', 'send.cross_node'],
  ['task.send', 'send.cross_node.overseas'],
  ['task.send', 'send.object_storage'],
  ['file.outbound_policy', 'file.outbound_policy'],
];
const ACTOR_TYPES = ['initiator_candidate', 'user', 'role', 'admin', 'department_leader', 'specified_department_leader',
  'approval_level_title'];
const NO_REF = new Set(['initiator_candidate', 'admin', 'department_leader']);
const MAX_LEVELS = 3;
// How many levels each kind of send has built in: approvers the sender names, two where the files leave the node.
const BUILT_IN_COUNT = {
  'send.local_directory': 1, 'send.cross_node': 2, 'send.cross_node.overseas': 2, 'send.object_storage': 2,
  'file.outbound_policy': 1,
};

function roleName(role) {
  const key = `admin.role.${role.key || role.roleKey}`;
  const s = t(key);
  return s === key ? (role.name || role.key || role.roleKey) : s;
}

// The built-in levels of a kind of send, as the policy update takes them: the server has no switch back to them
// (switching the policy off is refused, since approval stays required), so they are set as the policy's levels.
export function builtInLevels(scenarioKey) {
  return Array.from({ length: BUILT_IN_COUNT[scenarioKey] || 1 }, () => ({ actorType: 'initiator_candidate' }));
}

// Whether a policy's levels are the built-in ones of its kind of send.
export function isBuiltIn(scenarioKey, levels) {
  return Array.isArray(levels) && levels.length === (BUILT_IN_COUNT[scenarioKey] || 1)
    && levels.every((l) => (l.actorType || 'initiator_candidate') === 'initiator_candidate');
}

// The levels a form holds, as the policy update takes them.
export function levelsFromForm(rows) {
  return rows.map(({ type, ref }) => {
    if (type === 'admin') return { actorType: type, actorRef: 'admin' };
    return NO_REF.has(type) ? { actorType: type } : { actorType: type, actorRef: ref.trim() };
  });
}

function message(box, node) {
  clear(box);
  if (node) box.appendChild(node);
}

function ok(text) {
  return el('p', { class: 'ok', role: 'status' }, text);
}

function roleChecks(roles, held) {
  const box = el('fieldset', { class: 'roles' });
  const checks = [];
  for (const role of roles) {
    const key = role.key || role.roleKey;
    const box1 = el('input', { type: 'checkbox', value: key, id: uid('role'), checked: held.includes(key) });
    checks.push(box1);
    box.appendChild(el('label', { for: box1.id, class: 'check' }, box1, ' ', roleName(role)));
  }
  return { box, selected: () => checks.filter((c) => c.checked).map((c) => c.value) };
}

async function renderUsers(section, ctx) {
  let roles = [];
  try {
    const data = await api('/api/v2/organization-access/roles/read', {});
    roles = ((data && (data.items || data.roles)) || []).filter((r) => r.assignable !== false && r.status === 0);
  } catch (_) {
    roles = [{ key: 'user' }, { key: 'auditor' }];
  }
  const list = el('div', { class: 'list' });
  // The users whose controls are open stay open when the list is drawn again.
  const openUsers = new Set();

  // New user.
  const name = el('input', { type: 'text', autocomplete: 'off', required: true });
  const display = el('input', { type: 'text', autocomplete: 'off' });
  const password = el('input', { type: 'password', autocomplete: 'new-password', required: true });
  const email = el('input', { type: 'email', autocomplete: 'off' });
  const mobile = el('input', { type: 'tel', autocomplete: 'off' });
  const newRoles = roleChecks(roles, ['user']);
  const createOut = el('div', { 'aria-live': 'polite' });
  const form = el('form', {
    class: 'form',
    'on:submit': async (e) => {
      e.preventDefault();
      message(createOut, null);
      const username = name.value.trim();
      const body = { username, passwd: password.value, name: display.value.trim() || username };
      if (email.value.trim()) body.email = email.value.trim();
      if (mobile.value.trim()) body.mobile = mobile.value.trim();
      try {
        await api('/api/v2/organization-access/users/create', body);
        const wanted = newRoles.selected();
        if (wanted.length && !(wanted.length === 1 && wanted[0] === 'user')) {
          await api('/api/v2/organization-access/users/set', { username, roleKeys: wanted });
        }
        message(createOut, ok(t('admin.created', { user: username })));
        form.reset();
        await loadUsers();
      } catch (err) {
        message(createOut, errorNode(err));
      }
    },
  },
  el('h3', {}, t('admin.newUser')),
  field(t('admin.userName'), name),
  field(t('admin.displayName'), display),
  field(t('admin.password'), password),
  field(t('admin.email'), email),
  field(t('admin.mobile'), mobile),
  el('div', { class: 'field' }, el('span', { class: 'label' }, t('admin.roles')), newRoles.box),
  el('button', { type: 'submit' }, t('admin.create')),
  createOut);

  // The list follows what is typed in the search box; an answer that a later keystroke overtook is dropped.
  const search = el('input', { type: 'search', autocomplete: 'off' });
  let keyword = '';
  let searchTimer = null;
  let loads = 0;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      if (search.value.trim() === keyword) return;
      keyword = search.value.trim();
      loadUsers();
    }, 250);
  });

  section.appendChild(el('h2', {}, t('admin.users')));
  section.appendChild(el('div', { class: 'card' }, form));
  section.appendChild(field(t('admin.searchUsers'), search, t('admin.searchHint')));
  section.appendChild(list);

  async function loadUsers() {
    loads += 1;
    const mine = loads;
    const asked = keyword;
    let page;
    try {
      page = await api('/api/v2/organization-access/users/search', asked ? { pageRow: 100, kw: asked } : { pageRow: 100 });
    } catch (e) {
      if (mine === loads) message(list, errorNode(e));
      return;
    }
    if (mine !== loads) return;
    if (asked && !((page && page.rows) || []).length) {
      message(list, el('p', { class: 'muted' }, t('admin.noUserMatch', { text: asked })));
      return;
    }
    const tbody = el('tbody');
    for (const u of (page && page.rows) || []) {
      const user = u.username || u.userId || u.id;
      const held = Array.isArray(u.roles) ? u.roles : [];
      const active = Number(u.status) === 0;
      const out = el('div', { class: 'row-status', 'aria-live': 'polite' });
      const checks = roleChecks(roles, held);
      const pw = el('input', { type: 'password', autocomplete: 'new-password' });
      const call = async (button, body, done) => {
        button.disabled = true;
        message(out, null);
        try {
          await api(body.roleKeys ? '/api/v2/organization-access/users/set' : '/api/v2/organization-access/users/update',
            { username: user, ...body });
          message(out, ok(done));
          return true;
        } catch (err) {
          message(out, errorNode(err));
          return false;
        } finally {
          button.disabled = false;
        }
      };
      const manage = el('details', {
        class: 'manage', open: openUsers.has(user),
        'on:toggle': (e) => { if (e.currentTarget.open) openUsers.add(user); else openUsers.delete(user); },
      },
      el('summary', {}, t('admin.manage', { user })),
      el('div', { class: 'field' }, el('span', { class: 'label' }, t('admin.roles')), checks.box),
      el('button', {
        type: 'button', class: 'secondary',
        'on:click': (e) => call(e.currentTarget, { roleKeys: checks.selected() }, t('admin.rolesSaved', { user })),
      }, t('admin.saveRoles', { user })),
      field(t('admin.newPassword', { user }), pw),
      el('button', {
        type: 'button', class: 'secondary',
        'on:click': async (e) => { if (await call(e.currentTarget, { passwd: pw.value }, t('admin.passwordReset', { user }))) pw.value = ''; },
      }, t('admin.resetPassword', { user })),
      ' ',
      el('button', {
        type: 'button', class: active ? 'danger' : 'secondary',
        'on:click': async (e) => {
          if (await call(e.currentTarget, { enabled: !active }, t(active ? 'admin.userDisabled' : 'admin.userEnabled', { user }))) {
            await loadUsers();
          }
        },
      }, t(active ? 'admin.disable' : 'admin.enable', { user })));
      const roleNames = roles.filter((r) => held.includes(r.key || r.roleKey)).map(roleName);
      if (u.role === 'admin') roleNames.unshift(t('admin.role.admin'));
      tbody.appendChild(el('tr', { 'data-user': user },
        el('td', {}, el('strong', {}, user), u.name && u.name !== user ? el('div', { class: 'small' }, u.name) : null),
        el('td', {}, active ? t('admin.active') : t('admin.disabled')),
        el('td', {}, roleNames.join(', ')),
        el('td', {}, manage, out)));
    }
    message(list, el('table', { class: 'table' },
      el('thead', {}, el('tr', {},
        el('th', { scope: 'col' }, t('admin.userName')),
        el('th', { scope: 'col' }, t('admin.status')),
        el('th', { scope: 'col' }, t('admin.roles')),
        el('th', { scope: 'col' }, t('admin.change')))),
      tbody));
  }
  await loadUsers();
}

async function renderPolicy(section) {
  const scenario = el('select', {}, SCENARIOS.map(([type, key]) => el('option', { value: `${type}|${key}` }, t(`admin.scenario.${key}`))));
  const levelsBox = el('div', { class: 'levels-edit' });
  const out = el('div', { 'aria-live': 'polite' });
  const state = el('p', { class: 'notice', 'aria-live': 'polite' });
  let rows = [];

  const drawLevels = () => {
    clear(levelsBox);
    rows.forEach((row, i) => {
      const n = i + 1;
      const type = el('select', { 'on:change': (e) => { row.type = e.target.value; drawLevels(); } },
        ACTOR_TYPES.map((a) => el('option', { value: a }, t(`admin.actor.${a}`))));
      type.value = row.type;
      const ref = el('input', { type: 'text', value: row.ref, autocomplete: 'off', 'on:input': (e) => { row.ref = e.target.value; } });
      levelsBox.appendChild(el('fieldset', { class: 'level' },
        el('legend', {}, t('admin.levelN', { n })),
        field(t('admin.actorType', { n }), type),
        NO_REF.has(row.type) ? null : field(t('admin.actorRef', { n }), ref),
        rows.length > 1 ? el('button', { type: 'button', class: 'secondary', 'on:click': () => { rows.splice(i, 1); drawLevels(); } },
          t('admin.removeLevel', { n })) : null));
    });
    if (rows.length < MAX_LEVELS) {
      levelsBox.appendChild(el('button', {
        type: 'button', class: 'secondary', 'on:click': () => { rows.push({ type: 'user', ref: '' }); drawLevels(); },
      }, t('admin.addLevel')));
    }
  };

  const current = () => {
    const [approvalType, scenarioKey] = scenario.value.split('|');
    return { approvalType, scenarioKey };
  };
  const showState = (levels) => {
    state.textContent = levels ? t(isBuiltIn(current().scenarioKey, levels) ? 'admin.levelsBuiltIn' : 'admin.levelsOwn') : '';
  };
  const load = async ({ keepMessage = false } = {}) => {
    if (!keepMessage) message(out, null);
    let levels = null;
    try {
      const policy = await api('/api/v2/approvals/approval-policies/read', current());
      levels = (policy && policy.levels) || [];
      rows = levels.map((l) => ({ type: l.actorType || 'initiator_candidate', ref: l.actorRef || '' }));
    } catch (e) {
      rows = [];
      message(out, errorNode(e));
    }
    if (!rows.length) rows = [{ type: 'initiator_candidate', ref: '' }];
    showState(levels);
    drawLevels();
  };
  scenario.addEventListener('change', () => load());

  // Going back to the built-in levels throws away the levels set here, so it asks first.
  const askBuiltIn = () => {
    const { scenarioKey } = current();
    const scenarioName = t(`admin.scenario.${scenarioKey}`);
    const titleId = uid('builtin');
    const close = () => dialog.close();
    const confirmButton = el('button', {
      type: 'button',
      'on:click': async () => {
        confirmButton.disabled = true;
        message(out, null);
        try {
          await api('/api/v2/approvals/approval-policies/update', { ...current(), levels: builtInLevels(scenarioKey) });
          close();
          await load();
          message(out, ok(t('admin.builtInSaved')));
        } catch (err) {
          close();
          message(out, errorNode(err));
        }
      },
    }, t('admin.useBuiltInConfirm'));
    const dialog = el('dialog', { class: 'confirm-dialog', 'aria-labelledby': titleId },
      el('h2', { id: titleId }, t('admin.useBuiltInTitle')),
      el('p', {}, t('admin.useBuiltInAsk', { scenario: scenarioName })),
      el('div', { class: 'actions' },
        confirmButton, ' ',
        el('button', { type: 'button', class: 'secondary', 'on:click': close }, t('admin.cancel'))));
    dialog.addEventListener('close', () => { dialog.remove(); builtInButton.focus(); });
    document.body.appendChild(dialog);
    dialog.showModal();
  };
  const builtInButton = el('button', { type: 'button', class: 'secondary', 'on:click': askBuiltIn }, t('admin.useBuiltIn'));

  const form = el('form', {
    class: 'form',
    'on:submit': async (e) => {
      e.preventDefault();
      message(out, null);
      try {
        const saved = await api('/api/v2/approvals/approval-policies/update', { ...current(), levels: levelsFromForm(rows) });
        showState((saved && saved.levels) || levelsFromForm(rows));
        message(out, ok(t('admin.policySaved')));
      } catch (err) {
        message(out, errorNode(err));
      }
    },
  },
  field(t('admin.scenario'), scenario),
  el('p', { class: 'small' }, t('admin.builtInNote')),
  state,
  el('h3', {}, t('admin.levels')),
  levelsBox,
  el('div', { class: 'actions' }, el('button', { type: 'submit' }, t('admin.savePolicy')), ' ', builtInButton),
  out);
  section.appendChild(el('h2', {}, t('admin.policy')));
  section.appendChild(el('div', { class: 'card' }, form));
  await load();
}

// The tenant's storage quota: what it is, what stored files and the sends in flight hold of it, what is free, and a
// form that changes it. The figures come from the storage status, which only a tenant administrator may read: for
// anyone else the section stays away. Changing the quota is the node administrator's (in a single-tenant node the
// tenant administrator); the server refuses anyone else in words.
addTexts({
  en: {
    'admin.storage': 'Storage quota',
    'admin.storageQuota': 'Quota',
    'admin.storageStored': 'Held by stored files',
    'admin.storageReserved': 'Held by sends in flight',
    'admin.storageFree': 'Free',
    'admin.storageUsed': 'Share of the quota in use',
    'admin.storageNote': 'A send holds about three times the size of its files while it is in flight; what it does not keep is freed when it is finished or cancelled.',
    'admin.storageNewQuota': 'New quota in GiB',
    'admin.storageSave': 'Save quota',
    'admin.storageSaved': 'The storage quota is now {quota}.',
    'admin.storageBadQuota': 'Give the quota as a number of GiB above 0.',
    'err.storage_quota_requires_node_admin': 'Only the node administrator can change the storage quota.',
    'err.bad_storage_policy': 'The quota must be above 0.',
  },
  zh: {
    'admin.storage': '存储配额',
    'admin.storageQuota': '配额',
    'admin.storageStored': '已存储文件占用',
    'admin.storageReserved': '进行中的发送占用',
    'admin.storageFree': '可用',
    'admin.storageUsed': '配额使用比例',
    'admin.storageNote': '发送进行期间约占用其文件大小三倍的空间；发送完成或取消后，未保留的部分即被释放。',
    'admin.storageNewQuota': '新配额（GiB）',
    'admin.storageSave': '保存配额',
    'admin.storageSaved': '存储配额已改为 {quota}。',
    'admin.storageBadQuota': '请以 GiB 为单位填写大于 0 的配额。',
    'err.storage_quota_requires_node_admin': '只有节点管理员可以修改存储配额。',
    'err.bad_storage_policy': '配额必须大于 0。',
  },
});

const GIB = 1024 * 1024 * 1024;

async function renderStorage(section) {
  let usage;
  try {
    usage = await api('/api/v2/files/storage-status/read', {}, { method: 'GET' });
  } catch (_) {
    return;
  }
  const figures = el('dl', { class: 'facts storage-figures' });
  const meter = el('meter', { min: 0, max: 1, value: 0 });
  meter.id = uid('quota');
  const out = el('div', { 'aria-live': 'polite' });
  const input = el('input', { type: 'number', step: 'any', inputmode: 'decimal' });
  const draw = (u) => {
    const quota = Number(u.quotaBytes) || 0;
    const used = Number(u.usedBytes) || 0;
    const reserved = Number(u.activeReservationBytes) || 0;
    const free = Number(u.availableQuotaBytes) || 0;
    clear(figures);
    for (const [key, bytes] of [['admin.storageQuota', quota], ['admin.storageStored', Math.max(0, used - reserved)],
      ['admin.storageReserved', reserved], ['admin.storageFree', free]]) {
      figures.appendChild(el('div', { class: 'fact' }, el('dt', {}, t(key)), el('dd', {}, formatBytes(bytes))));
    }
    meter.value = quota > 0 ? Math.min(1, used / quota) : 0;
    input.value = String(Math.round((quota / GIB) * 1000) / 1000);
  };
  draw(usage);
  const form = el('form', {
    class: 'form',
    'on:submit': async (e) => {
      e.preventDefault();
      message(out, null);
      const gib = Number(input.value);
      if (!Number.isFinite(gib) || gib <= 0) {
        message(out, el('p', { class: 'error', role: 'alert' }, t('admin.storageBadQuota')));
        input.focus();
        return;
      }
      const button = e.currentTarget.querySelector('button[type=submit]');
      button.disabled = true;
      try {
        const policy = await api('/api/v2/files/storage-policy/update',
          { storageQuotaBytes: String(Math.max(1, Math.round(gib * GIB))) });
        draw(await api('/api/v2/files/storage-status/read', {}, { method: 'GET' }));
        message(out, ok(t('admin.storageSaved', { quota: formatBytes(Number(policy.storageQuotaBytes)) })));
      } catch (err) {
        message(out, errorNode(err));
      } finally {
        button.disabled = false;
      }
    },
  },
  figures,
  el('div', { class: 'field' }, el('label', { for: meter.id }, t('admin.storageUsed')), meter),
  el('p', { class: 'small' }, t('admin.storageNote')),
  field(t('admin.storageNewQuota'), input),
  el('div', { class: 'actions' }, el('button', { type: 'submit' }, t('admin.storageSave'))),
  out);
  section.appendChild(el('h2', {}, t('admin.storage')));
  section.appendChild(el('div', { class: 'card' }, form));
}

// The tenant administrator's view of approvals that one person could steer: the approvers a user created or changed
// lately (they do not approve that user's requests), and the requests nobody can decide because their approver was
// disabled, each with a control that hands the step to another approver.
addTexts({
  en: {
    'admin.heldApart': 'Approvers a user created or changed',
    'admin.heldApartNote': 'Within the last {days} days: these approvers do not approve requests of the user who made or changed them.',
    'admin.heldApartNone': 'No approver was created or changed by another user lately.',
    'admin.heldApartBy': 'Changed by',
    'admin.heldApartAccount': 'Account',
    'admin.heldApartKinds': 'Changes',
    'admin.heldApartUntil': 'Held apart until',
    'admin.kind.account_created': 'created the account',
    'admin.kind.approver_power_granted': 'made it an approver',
    'admin.kind.password_reset': 'reset its password',
    'admin.kind.second_factor_reset': 'changed its mobile',
    'admin.stuck': 'Requests without an approver',
    'admin.stuckNote': 'Every approver of the open level of these requests is disabled or deleted. Hand the step to another approver.',
    'admin.stuckNone': 'No request waits for a disabled approver.',
    'admin.stuckRequest': 'Request {id} of {who}',
    'admin.stuckApprover': '{who} (disabled)',
    'admin.reassignTo': 'New approver for request {id} (user name)',
    'admin.reassignReason': 'Reason for request {id}',
    'admin.reassign': 'Reassign request {id}',
    'admin.reassigned': 'Request {id} now waits for {user}.',
    'err.approval_approver_available': 'An approver of this request can still decide: nothing to reassign.',
    'err.approval_participant_exists': 'This user already takes part in the request: choose somebody else.',
    'err.approval_actor_not_auditor': 'The new approver must be an active user with the approver role.',
  },
  zh: {
    'admin.heldApart': '由其他用户创建或变更的审批员',
    'admin.heldApartNote': '最近 {days} 天内：这些审批员不能审批创建或变更他们的用户所提交的申请。',
    'admin.heldApartNone': '最近没有审批员被其他用户创建或变更。',
    'admin.heldApartBy': '变更人',
    'admin.heldApartAccount': '账号',
    'admin.heldApartKinds': '变更内容',
    'admin.heldApartUntil': '隔离截止',
    'admin.kind.account_created': '创建了账号',
    'admin.kind.approver_power_granted': '授予了审批权',
    'admin.kind.password_reset': '重置了密码',
    'admin.kind.second_factor_reset': '更改了手机号',
    'admin.stuck': '无人可审批的申请',
    'admin.stuckNote': '这些申请当前层级的审批人均已停用或删除。请将该步骤转交给其他审批员。',
    'admin.stuckNone': '没有申请在等待已停用的审批人。',
    'admin.stuckRequest': '{who} 的申请 {id}',
    'admin.stuckApprover': '{who}（已停用）',
    'admin.reassignTo': '申请 {id} 的新审批人（用户名）',
    'admin.reassignReason': '申请 {id} 的转交原因',
    'admin.reassign': '转交申请 {id}',
    'admin.reassigned': '申请 {id} 现在等待 {user} 审批。',
    'err.approval_approver_available': '该申请仍有审批人可以审批，无需转交。',
    'err.approval_participant_exists': '该用户已参与此申请，请选择其他人。',
    'err.approval_actor_not_auditor': '新审批人必须是拥有审批员角色的有效用户。',
  },
});

function kindText(kind) {
  const key = `admin.kind.${kind}`;
  const text = t(key);
  return text === key ? String(kind || '') : text;
}

function person(name, username) {
  return name && name !== username ? `${name} (${username})` : String(username || '');
}

async function renderHeldApart(section) {
  const box = el('div', { class: 'card held-apart', 'aria-live': 'polite' });
  section.appendChild(el('h2', {}, t('admin.heldApart')));
  section.appendChild(box);
  let data;
  try {
    data = await api('/api/v2/approvals/approval-provenance/search', {});
  } catch (err) {
    box.appendChild(errorNode(err));
    return;
  }
  const pairs = (data && data.pairs) || [];
  box.appendChild(el('p', { class: 'small' }, t('admin.heldApartNote', { days: data.provenanceDays })));
  if (!pairs.length) {
    box.appendChild(el('p', { class: 'notice' }, t('admin.heldApartNone')));
    return;
  }
  const tbody = el('tbody');
  for (const p of pairs) {
    tbody.appendChild(el('tr', {},
      el('td', {}, person(p.actorName, p.actorUsername)),
      el('td', {}, person(p.name, p.username)),
      el('td', {}, (p.kinds || []).map(kindText).join(', ')),
      el('td', {}, formatTime(p.heldApartUntil))));
  }
  box.appendChild(el('table', { class: 'table' },
    el('thead', {}, el('tr', {},
      el('th', { scope: 'col' }, t('admin.heldApartBy')),
      el('th', { scope: 'col' }, t('admin.heldApartAccount')),
      el('th', { scope: 'col' }, t('admin.heldApartKinds')),
      el('th', { scope: 'col' }, t('admin.heldApartUntil')))),
    tbody));
}

async function renderStuckRequests(section) {
  const box = el('div', { class: 'card stuck-requests' });
  section.appendChild(el('h2', {}, t('admin.stuck')));
  section.appendChild(box);
  const out = el('div', { 'aria-live': 'polite' });
  const list = el('div', { class: 'list' });
  box.appendChild(el('p', { class: 'small' }, t('admin.stuckNote')));
  box.appendChild(out);
  box.appendChild(list);

  async function load() {
    let page;
    try {
      page = await api('/api/v2/approvals/approval-requests/search', { viewScope: 'approver_unavailable', pageRow: 50 });
    } catch (err) {
      message(list, errorNode(err));
      return;
    }
    const rows = (page && page.rows) || [];
    if (!rows.length) {
      message(list, el('p', { class: 'notice' }, t('admin.stuckNone')));
      return;
    }
    const items = el('ul', { class: 'plain' });
    for (const req of rows) {
      const id = req.requestId;
      const gone = (req.steps || []).filter((s) => s.status === 'pending' && s.actorActive === false);
      const to = el('input', { type: 'text', autocomplete: 'off', required: true });
      const reason = el('input', { type: 'text', autocomplete: 'off' });
      const form = el('form', {
        class: 'form',
        'data-request': id,
        'on:submit': async (e) => {
          e.preventDefault();
          const button = e.currentTarget.querySelector('button');
          button.disabled = true;
          message(out, null);
          const body = { requestId: id, userId: to.value.trim(), reason: reason.value.trim() };
          if (gone.length > 1) body.stepId = gone[0].id;
          try {
            await api('/api/v2/approvals/approval-requests/reassign', body);
            message(out, ok(t('admin.reassigned', { id, user: body.userId })));
            await load();
          } catch (err) {
            message(out, errorNode(err));
            button.disabled = false;
          }
        },
      },
      el('h3', {}, t('admin.stuckRequest', { id, who: req.requesterDisplayText || req.requesterUsername || '' })),
      el('p', {}, gone.map((s) => t('admin.stuckApprover', { who: s.actorDisplayText || s.actorUsername || s.actorRef })).join(', ')),
      field(t('admin.reassignTo', { id }), to),
      field(t('admin.reassignReason', { id }), reason),
      el('button', { type: 'submit' }, t('admin.reassign', { id })));
      items.appendChild(el('li', {}, form));
    }
    message(list, items);
  }
  await load();
}

// The server processes of this node: each with its state, the age of its last heartbeat and the claims it holds.
// Shown to holders of system:diagnostics; the server refuses a tenant's administrator of a shared node.
addTexts({
  en: {
    'admin.instances': 'Servers of this node',
    'admin.instancesNote': 'Every server process beats every {beat} s; one silent for {timeout} s is ended and its work goes to the others.',
    'admin.instancesNone': 'No server is registered.',
    'admin.instance': 'Server',
    'admin.instanceHost': 'Host',
    'admin.instanceState': 'State',
    'admin.instanceHeartbeat': 'Last heartbeat',
    'admin.instanceClaims': 'Holds',
    'admin.instanceStarted': 'Started',
    'admin.instanceSelf': '{id} (answering this page)',
    'admin.instanceProcess': '{host}, process {pid}, {address}',
    'admin.instanceAge': '{age} s ago',
    'admin.instanceState.live': 'Running',
    'admin.instanceState.unresponsive': 'Not answering',
    'admin.instanceState.ended': 'Ended',
    'admin.instanceEnded.stopped': 'Ended: stopped',
    'admin.instanceEnded.heartbeat_timeout': 'Ended: silent too long',
    'admin.instanceEnded.process_gone': 'Ended: its process is gone',
    'admin.instanceClaimsText': '{transfer} transfers, {backendJob} jobs, {finalize} finalize runs, {scanAttempt} scans, {processingLease} leases',
  },
  zh: {
    'admin.instances': '本节点的服务器',
    'admin.instancesNote': '每个服务器进程每 {beat} 秒发送一次心跳；静默 {timeout} 秒的进程会被结束，其工作转交给其他进程。',
    'admin.instancesNone': '没有已登记的服务器。',
    'admin.instance': '服务器',
    'admin.instanceHost': '主机',
    'admin.instanceState': '状态',
    'admin.instanceHeartbeat': '最近心跳',
    'admin.instanceClaims': '持有',
    'admin.instanceStarted': '启动时间',
    'admin.instanceSelf': '{id}（应答本页面）',
    'admin.instanceProcess': '{host}，进程 {pid}，{address}',
    'admin.instanceAge': '{age} 秒前',
    'admin.instanceState.live': '运行中',
    'admin.instanceState.unresponsive': '无响应',
    'admin.instanceState.ended': '已结束',
    'admin.instanceEnded.stopped': '已结束：已停止',
    'admin.instanceEnded.heartbeat_timeout': '已结束：静默过久',
    'admin.instanceEnded.process_gone': '已结束：进程已退出',
    'admin.instanceClaimsText': '传输 {transfer} 个，作业 {backendJob} 个，完成处理 {finalize} 个，扫描 {scanAttempt} 个，租约 {processingLease} 个',
  },
});

function instanceState(instance) {
  if (instance.state === 'ended') {
    const key = `admin.instanceEnded.${instance.endedReason}`;
    const text = t(key);
    return text === key ? t('admin.instanceState.ended') : text;
  }
  return t(`admin.instanceState.${instance.state}`);
}

async function renderInstances(section) {
  const box = el('div', { class: 'card server-instances', 'aria-live': 'polite' });
  section.appendChild(el('h2', {}, t('admin.instances')));
  section.appendChild(box);
  let data;
  try {
    data = await api('/api/v2/admin/system/instances', {}, { method: 'GET' });
  } catch (err) {
    box.appendChild(errorNode(err));
    return;
  }
  const instances = (data && data.instances) || [];
  box.appendChild(el('p', { class: 'small' },
    t('admin.instancesNote', { beat: data.heartbeatSec, timeout: data.instanceTimeoutSec })));
  if (!instances.length) {
    box.appendChild(el('p', { class: 'notice' }, t('admin.instancesNone')));
    return;
  }
  const tbody = el('tbody');
  for (const i of instances) {
    const claims = i.claims || {};
    tbody.appendChild(el('tr', { 'data-instance': i.instanceId, 'data-state': i.state },
      el('td', {}, i.self ? t('admin.instanceSelf', { id: i.instanceId }) : i.instanceId),
      el('td', {}, t('admin.instanceProcess', { host: i.hostName, pid: i.pid, address: i.listenAddress })),
      el('td', {}, instanceState(i)),
      el('td', {}, t('admin.instanceAge', { age: i.heartbeatAgeSec })),
      el('td', {}, t('admin.instanceClaimsText', {
        transfer: claims.transfer || 0, backendJob: claims.backendJob || 0, finalize: claims.finalize || 0,
        scanAttempt: claims.scanAttempt || 0, processingLease: claims.processingLease || 0,
      })),
      el('td', {}, formatTime(i.startedAt))));
  }
  box.appendChild(el('table', { class: 'table' },
    el('thead', {}, el('tr', {},
      el('th', { scope: 'col' }, t('admin.instance')),
      el('th', { scope: 'col' }, t('admin.instanceHost')),
      el('th', { scope: 'col' }, t('admin.instanceState')),
      el('th', { scope: 'col' }, t('admin.instanceHeartbeat')),
      el('th', { scope: 'col' }, t('admin.instanceClaims')),
      el('th', { scope: 'col' }, t('admin.instanceStarted')))),
    tbody));
}

export default {
  id: 'admin',
  nav: 'nav.admin',
  visible: () => hasPermission('user:manage'),
  async render(root, ctx) {
    const section = el('section', { class: 'screen admin' }, el('h1', {}, t('admin.title')));
    root.appendChild(section);
    if (!hasPermission('user:manage')) {
      section.appendChild(el('p', { class: 'notice' }, t('admin.noAccess')));
      return;
    }
    await renderUsers(section, ctx);
    await renderPolicy(section);
    await renderStorage(section);
    if ((session() || {}).role === 'admin') {
      await renderHeldApart(section);
      await renderStuckRequests(section);
    }
    if (hasPermission('system:diagnostics')) await renderInstances(section);
  },
};
