declare module "virtual:licence-list" {
  const list: import("./licences").LicenceEntry[];
  export default list;
}
