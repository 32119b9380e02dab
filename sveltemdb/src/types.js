// Shapes shared by several components.

/**
 * One account as the edit form shows it.
 * @typedef {{ username: string, name: string, group: string, status: string, created: string, updated: string }} AdminDetail
 */

export {};
